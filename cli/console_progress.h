// SPDX-License-Identifier: GPL-3.0-or-later
// Console reporting of a run: log lines to stdout, failures, messages and notices to stderr,
// and a progress line on stderr when it is a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "engine/notice.h"

namespace lexivert::cli {

// Several runs at once (--jobs): one progress line each at the foot of a terminal, and the
// lines of each run printed together above them when the run ends, so that the logs of the
// runs do not mix. Every call may come from any thread.
class ProgressBoard {
  public:
    // `show`: standard error is a terminal that takes the progress lines.
    ProgressBoard(std::FILE* out, std::FILE* err, bool show);
    // A progress line for a run that starts, headed by `label`; its number.
    std::size_t AddLine(std::string label);
    // What the line shows after its label (drawn at most every 100 ms).
    void SetLine(std::size_t line, std::string text);
    // Removes the line of a run that ended and prints its log above the others: each line
    // with whether it goes to stderr, ready to be written.
    void EndLine(std::size_t line, const std::vector<std::pair<bool, std::string>>& log);

  private:
    void Clear();
    void Draw();

    std::mutex m_mutex;
    std::FILE* m_pOut;
    std::FILE* m_pErr;
    bool m_bShow;
    std::size_t m_nNext = 0;
    std::map<std::size_t, std::pair<std::string, std::string>> m_lines;  // label, text
    std::size_t m_nDrawn = 0;  // lines now on screen
    std::chrono::steady_clock::time_point m_lastDraw;
};

// Writes text lines to the console. Shared by the progress sink and the notice sink so
// that the progress line is cleared before anything else is printed. On a board, the lines
// are kept until End and the progress goes to the run's own line of the board.
class Console {
  public:
    Console(std::FILE* out, std::FILE* err, bool showProgress);
    Console(ProgressBoard& board, const std::string& label);
    void OutLine(const std::string& text);    // one line on stdout
    void ErrorLine(const std::string& text);  // "错误：" + text on stderr
    void DrawProgress(const std::string& text);
    void ClearProgress();
    // On a board: prints the lines kept and removes the progress line (once).
    void End();
    // The text of the last ErrorLine (empty: none).
    const std::string& LastError() const { return m_strLastError; }

  private:
    void Write(bool error, const std::string& line);

    std::FILE* m_pOut = nullptr;
    std::FILE* m_pErr = nullptr;
    bool m_bShowProgress = false;
    std::size_t m_nDrawn = 0;  // columns of the progress line now on screen
    ProgressBoard* m_pBoard = nullptr;
    std::size_t m_nLine = 0;  // this run's line of the board
    std::vector<std::pair<bool, std::string>> m_kept;  // lines kept for the board
    std::string m_strLastError;
};

class ConsoleNotice final : public Notice {
  public:
    explicit ConsoleNotice(Console& console) : m_console(console) {}
    void ShowError(const std::string& text) override { m_console.ErrorLine(text); }

  private:
    Console& m_console;
};

// The console's ConvertProgress. Lines that report a failure go to stderr with "错误：",
// the others to stdout. With `quiet`, only failures are printed.
class ConsoleProgress final : public ConvertProgress {
  public:
    ConsoleProgress(Console& console, bool quiet, std::string heading);

    void ClearLog() override;
    void AppendLog(const std::string& text, LogSeverity severity = LogSeverity::Info) override;
    void ShowProgress(bool visible) override;
    void ShowProgressText(bool) override {}
    void SetProgressText(const std::string& text) override;
    void SetProgressPos(int percent) override;
    void SetPhase(std::string_view name) override;
    void EnableStart(bool) override {}
    void ShowMessage(const std::string& text) override;

    // Called once after the run; removes the progress line.
    void Finish();
    // Failure lines logged by the run (an entry that could not be read, a file, the run).
    std::size_t Failures() const { return m_nFailures; }
    // Files of an unpack that were kept because they stood already.
    std::size_t Kept() const { return m_nKept; }

  private:
    void Print(const std::string& text, bool failure);

    Console& m_console;
    bool m_bQuiet;
    std::string m_strHeading;  // printed once before the first line of this run, if any
    bool m_bHeadingPrinted = false;
    bool m_bVisible = false;
    std::string m_strPhase;  // what the progress line counts now, before its numbers
    std::string m_strText;
    std::string m_strLastLine;
    bool m_bLastFailure = false;
    bool m_bLastPrinted = true;
    std::size_t m_nFailures = 0;
    std::size_t m_nKept = 0;
};

}  // namespace lexivert::cli
