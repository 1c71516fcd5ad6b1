// SPDX-License-Identifier: GPL-3.0-or-later
// A ConvertProgress that records every call, for checking the event sequence of a run, and a
// Notice that records what it shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "engine/notice.h"

namespace lexivert::testing {

// A Notice that keeps the texts shown, in order.
class RecordingNotice final : public Notice {
  public:
    void ShowError(const std::string& text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

class RecordingProgress : public ConvertProgress {
  public:
    // Every call in order, as "clear", "log:TEXT", "show:0|1", "caption:0|1", "text:TEXT",
    // "pos:N", "enable:0|1" and "message:TEXT".
    std::vector<std::string> events;
    // The log list as the window would hold it.
    std::vector<std::string> log;
    std::vector<std::string> failures;  // the log lines logged as failures
    std::vector<std::string> messages;
    std::vector<std::string> progressTexts;
    std::vector<int> positions;
    bool barVisible = false;
    bool startEnabled = true;

    void ClearLog() override {
        events.push_back("clear");
        log.clear();
    }
    void AppendLog(const std::string& text, LogSeverity severity = LogSeverity::Info) override {
        events.push_back("log:" + text);
        log.push_back(text);
        if (severity == LogSeverity::Failure) {
            failures.push_back(text);
        }
    }
    void ShowProgress(bool visible) override {
        events.push_back(visible ? "show:1" : "show:0");
        barVisible = visible;
    }
    void ShowProgressText(bool on) override { events.push_back(on ? "caption:1" : "caption:0"); }
    void SetProgressText(const std::string& text) override {
        events.push_back("text:" + text);
        progressTexts.push_back(text);
    }
    void SetProgressPos(int percent) override {
        events.push_back("pos:" + std::to_string(percent));
        positions.push_back(percent);
    }
    void SetPhase(std::string_view name) override {
        events.push_back("phase:" + std::string(name));
    }
    void EnableStart(bool enabled) override {
        events.push_back(enabled ? "enable:1" : "enable:0");
        startEnabled = enabled;
    }
    void ShowMessage(const std::string& text) override {
        events.push_back("message:" + text);
        messages.push_back(text);
    }

    // The events without the progress updates ("text:", "pos:" and "phase:").
    std::vector<std::string> Outline() const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            if (e.rfind("text:", 0) != 0 && e.rfind("pos:", 0) != 0 &&
                e.rfind("phase:", 0) != 0) {
                out.push_back(e);
            }
        }
        return out;
    }
};

}  // namespace lexivert::testing
