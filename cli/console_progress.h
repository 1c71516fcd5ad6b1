// SPDX-License-Identifier: GPL-3.0-or-later
// Console reporting of a run: log lines to stdout, failures, messages and notices to stderr,
// and a progress line on stderr when it is a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "engine/context.h"
#include "engine/notice.h"

namespace lexivert::cli {

// Writes text lines to the console. Shared by the progress sink and the notice sink so
// that the progress line is cleared before anything else is printed.
class Console {
  public:
    Console(std::FILE* out, std::FILE* err, bool showProgress);
    void OutLine(const std::string& text);    // one line on stdout
    void ErrorLine(const std::string& text);  // "错误：" + text on stderr
    void DrawProgress(const std::string& text);
    void ClearProgress();

  private:
    std::FILE* m_pOut;
    std::FILE* m_pErr;
    bool m_bShowProgress;
    std::size_t m_nDrawn = 0;  // columns of the progress line now on screen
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
