// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/escape_line.h"
#include "io/i18n.h"
#include "io/safe_file.h"

namespace lexivert::cli {

namespace {

// The columns of the terminal on stderr (80 when it does not say).
std::size_t TerminalColumns() {
    winsize size{};
    // The query goes to stderr, where the progress is drawn, so redirecting stdout does not change
    // the width found.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// `text` cut to at most `columns` columns (whole characters), so that no line wraps.
std::string FitColumns(const std::string& text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end + 1;
        // Continuation bytes have the form 10xxxxxx; stepping over them keeps a multi-byte
        // character in one piece.
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
            ++next;
        const std::size_t w = DisplayWidth(text.substr(end, next - end));
        // With 5 columns and three two-column characters, the widths run 2, 4, 6: the third does
        // not fit and the cut falls after the second.
        if (width + w > columns)
            break;
        width += w;
        end = next;
    }
    return text.substr(0, end);
}

}  // namespace

ProgressBoard::ProgressBoard(std::FILE* out, std::FILE* err, bool show)
    : m_pOut(out), m_pErr(err), m_bShow(show) {}

std::size_t ProgressBoard::AddLine(std::string label) {
    const std::lock_guard lock(m_mutex);
    // Numbers are not reused, and the map is ordered by them, so the lines stay in the order the
    // runs were added.
    const std::size_t line = m_nNext++;
    m_lines[line] = {std::move(label), std::string()};
    Draw();
    return line;
}

void ProgressBoard::SetLine(std::size_t line, std::string text) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_lines.find(line);
    if (found == m_lines.end())
        return;
    found->second.second = std::move(text);
    // The text is stored even when the draw is skipped; whichever call draws next, from any run,
    // shows it.
    if (std::chrono::steady_clock::now() - m_lastDraw >= std::chrono::milliseconds(100))
        Draw();
}

// The progress lines are wiped first, so that the log starts where they stood, and the remaining
// ones are redrawn beneath it. Each log text must bring its own newline, or the redraw would
// continue on its last line. Flushing after each text keeps stdout and stderr lines in order on a
// shared terminal.
void ProgressBoard::EndLine(std::size_t line, const std::vector<std::pair<bool, std::string>>& log) {
    const std::lock_guard lock(m_mutex);
    Clear();
    m_lines.erase(line);
    for (const auto& [error, text] : log) {
        std::FILE* file = error ? m_pErr : m_pOut;
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    }
    Draw();
}

// Takes the cursor back to the first progress line and clears from there down.
void ProgressBoard::Clear() {
    if (!m_bShow || m_nDrawn == 0)
        return;
    std::string codes = "\r";
    // The cursor rests on the last line drawn, so three lines need a move of 2 up. For a single
    // line the move is left out, since terminals take a count of 0 as 1.
    if (m_nDrawn > 1)
        codes += "\x1b[" + std::to_string(m_nDrawn - 1) + "A";
    codes += "\x1b[J";
    std::fwrite(codes.data(), 1, codes.size(), m_pErr);
    m_nDrawn = 0;
}

// Draw and Clear take no lock themselves: the public methods already hold m_mutex, which is not
// recursive.
void ProgressBoard::Draw() {
    if (!m_bShow)
        return;
    Clear();
    // One column stays free, 79 of 80, so that a full line does not push the cursor onto the next
    // row and upset the count Clear relies on.
    const std::size_t columns = TerminalColumns() - 1;
    std::string screen;
    for (const auto& [line, shown] : m_lines) {
        // The newline goes between lines and not after the last, which leaves the cursor where
        // Clear expects it.
        if (m_nDrawn != 0)
            screen += '\n';
        screen += FitColumns(shown.first + "  " + shown.second, columns);
        ++m_nDrawn;
    }
    std::fwrite(screen.data(), 1, screen.size(), m_pErr);
    std::fflush(m_pErr);
    m_lastDraw = std::chrono::steady_clock::now();
}

Console::Console(std::FILE* out, std::FILE* err, bool showProgress)
    : m_pOut(out), m_pErr(err), m_bShowProgress(showProgress) {}

// On a board the file pointers stay null, so each method tests m_pBoard first and nothing may be
// written after End.
Console::Console(ProgressBoard& board, const std::string& label)
    : m_pBoard(&board), m_nLine(board.AddLine(EscapeLine(label, false))) {}

void Console::Write(bool error, const std::string& line) {
    if (m_pBoard != nullptr) {
        m_kept.emplace_back(error, line);
        return;
    }
    ClearProgress();
    std::FILE* file = error ? m_pErr : m_pOut;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

void Console::OutLine(const std::string& text) {
    Write(false, EscapeLine(text, false) + '\n');
}

void Console::ErrorLine(const std::string& text) {
    // Kept without prefix or escaping, and still readable after End; whoever prints it escapes it.
    m_strLastError = text;
    Write(true, Format(Tr("错误：%1"), EscapeLine(text, false)) + '\n');
}

void Console::End() {
    if (m_pBoard == nullptr)
        return;
    m_pBoard->EndLine(m_nLine, m_kept);
    m_kept.clear();
    m_pBoard = nullptr;
}

void Console::DrawProgress(const std::string& text) {
    if (m_pBoard != nullptr) {
        m_pBoard->SetLine(m_nLine, text);
        return;
    }
    if (!m_bShowProgress)
        return;
    // Pad with spaces over what a longer previous line left behind, counted in columns:
    // the phase names take two a character.
    const std::size_t width = DisplayWidth(text);
    std::string line = '\r' + text;
    // If 12 columns were drawn and the new text takes 9, three spaces wipe the rest.
    if (width < m_nDrawn)
        line.append(m_nDrawn - width, ' ');
    std::fwrite(line.data(), 1, line.size(), m_pErr);
    std::fflush(m_pErr);
    m_nDrawn = width;
}

void Console::ClearProgress() {
    // Only the text is emptied here; the label stays on the board until End.
    if (m_pBoard != nullptr) {
        m_pBoard->SetLine(m_nLine, std::string());
        return;
    }
    if (m_nDrawn == 0)
        return;
    std::string line = '\r' + std::string(m_nDrawn, ' ') + '\r';
    std::fwrite(line.data(), 1, line.size(), m_pErr);
    std::fflush(m_pErr);
    m_nDrawn = 0;
}

ConsoleProgress::ConsoleProgress(Console& console, bool quiet, std::string heading)
    : m_console(console), m_bQuiet(quiet), m_strHeading(std::move(heading)) {
    // An empty heading counts as printed, so that Print does not put out a blank line for it.
    m_bHeadingPrinted = m_strHeading.empty();
}

void ConsoleProgress::Print(const std::string& text, bool failure) {
    if (!m_bHeadingPrinted) {
        m_bHeadingPrinted = true;
        m_console.OutLine(m_strHeading);
    }
    if (failure) {
        m_console.ErrorLine(text);
    } else {
        m_console.OutLine(text);
    }
}

void ConsoleProgress::ClearLog() {
    // The console keeps what it printed; only the quiet bookkeeping starts over.
    m_strLastLine.clear();
    m_bLastPrinted = true;
}

void ConsoleProgress::AppendLog(const std::string& text, LogSeverity severity) {
    const bool failure = severity == LogSeverity::Failure;
    if (failure)
        ++m_nFailures;
    // A kept file counts in both totals, so Failures() includes what Kept() reports. The prefix is
    // compared in its translated form, as the log text is expected to carry it.
    if (failure && text.starts_with(Tr(kStoodAlreadyReason.data())))
        ++m_nKept;
    m_strLastLine = text;
    m_bLastFailure = failure;
    m_bLastPrinted = !m_bQuiet || failure;
    if (m_bLastPrinted)
        Print(text, failure);
}

void ConsoleProgress::ShowProgress(bool visible) {
    m_bVisible = visible;
    if (!visible)
        m_console.ClearProgress();
}

void ConsoleProgress::SetProgressText(const std::string& text) {
    m_strText = text;
}

void ConsoleProgress::SetProgressPos(int percent) {
    if (m_bQuiet || !m_bVisible)
        return;
    const std::string head = m_strPhase.empty() ? std::string() : m_strPhase + "  ";
    m_console.DrawProgress(head + m_strText + "  " + std::to_string(percent) + "%");
}

void ConsoleProgress::SetPhase(std::string_view name) {
    m_strPhase = name;
    // The old phase's text must not appear beside the new phase's first percentage.
    m_strText.clear();
    // Shown at once: a phase without steps (the sort) is named while it lasts.
    if (!m_bQuiet && m_bVisible)
        m_console.DrawProgress(m_strPhase + "……");
}

void ConsoleProgress::ShowMessage(const std::string& text) {
    // A box that repeats the failure just printed adds nothing on a console.
    if (m_bLastFailure && m_bLastPrinted && text == m_strLastLine)
        return;
    m_console.ErrorLine(text);
}

void ConsoleProgress::Finish() {
    m_console.ClearProgress();
}

}  // namespace lexivert::cli
