// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console_progress.h"

#include "cli/escape_line.h"
#include "io/i18n.h"
#include "io/safe_file.h"

namespace lexivert::cli {

Console::Console(std::FILE* out, std::FILE* err, bool showProgress)
    : m_pOut(out), m_pErr(err), m_bShowProgress(showProgress) {}

void Console::OutLine(const std::string& text) {
    ClearProgress();
    const std::string line = EscapeLine(text, false) + '\n';
    std::fwrite(line.data(), 1, line.size(), m_pOut);
    std::fflush(m_pOut);
}

void Console::ErrorLine(const std::string& text) {
    ClearProgress();
    const std::string line = Format(Tr("错误：%1"), EscapeLine(text, false)) + '\n';
    std::fwrite(line.data(), 1, line.size(), m_pErr);
    std::fflush(m_pErr);
}

void Console::DrawProgress(const std::string& text) {
    if (!m_bShowProgress)
        return;
    // Pad with spaces over what a longer previous line left behind, counted in columns:
    // the phase names take two a character.
    const std::size_t width = DisplayWidth(text);
    std::string line = '\r' + text;
    if (width < m_nDrawn)
        line.append(m_nDrawn - width, ' ');
    std::fwrite(line.data(), 1, line.size(), m_pErr);
    std::fflush(m_pErr);
    m_nDrawn = width;
}

void Console::ClearProgress() {
    if (m_nDrawn == 0)
        return;
    std::string line = '\r' + std::string(m_nDrawn, ' ') + '\r';
    std::fwrite(line.data(), 1, line.size(), m_pErr);
    std::fflush(m_pErr);
    m_nDrawn = 0;
}

ConsoleProgress::ConsoleProgress(Console& console, bool quiet, std::string heading)
    : m_console(console), m_bQuiet(quiet), m_strHeading(std::move(heading)) {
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
