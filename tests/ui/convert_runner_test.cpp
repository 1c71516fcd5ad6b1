// SPDX-License-Identifier: GPL-3.0-or-later
// The worker hand-over: reports arrive in order as values, questions block the worker until
// answered, a stop ends the wait and drops later reports, and the end of a run is reported
// once.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include "run/run.h"
#include "ui/convert_runner.h"

using namespace lexivert;

namespace {

// Records what the runner reports and answers its questions as told.
class FakeHost : public RunHost {
  public:
    QStringList boxes;
    std::vector<RegistrationRequest> requests;
    std::optional<Registration> answer;
    std::function<void()> duringBox;  // runs while a box is "open"

    void ShowBox(const QString& text, bool error) override {
        boxes << (error ? QStringLiteral("error:") : QStringLiteral("message:")) + text;
        if (duringBox)
            duringBox();
    }
    std::optional<Registration> AskRegistration(const RegistrationRequest& request) override {
        requests.push_back(request);
        return answer;
    }
};

}  // namespace

class ConvertRunnerTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Every report arrives on the window's thread in the order it was made; a question
    // arrives after the reports before it, and the worker gets the answer.
    void reportsInOrderAndAnswers() {
        FakeHost host;
        host.answer = Registration{"example@example.com", "00112233445566778899AABBCCDDEEFF"};
        ConvertRunner runner(host);
        QStringList seen;
        connect(&runner, &ConvertRunner::LogCleared, [&] { seen << QStringLiteral("clear"); });
        connect(&runner, &ConvertRunner::LogAppended, [&](const QString& text, LogSeverity s) {
            seen << text + (s == LogSeverity::Failure ? QStringLiteral("!") : QString());
        });
        connect(&runner, &ConvertRunner::ProgressPosChanged,
                [&](int pos) { seen << QString::number(pos); });
        connect(&runner, &ConvertRunner::ProgressTextChanged, [&](const QString& t) { seen << t; });
        connect(&runner, &ConvertRunner::StartEnabled,
                [&](bool on) { seen << (on ? QStringLiteral("on") : QStringLiteral("off")); });
        QSignalSpy finished(&runner, &ConvertRunner::Finished);

        QStringList logAtBox;
        host.duringBox = [&] { logAtBox = seen; };
        std::optional<Registration> got;
        std::string asked;
        QVERIFY(runner.Start([&](ConvertProgress& progress, Notice& notice, std::stop_token) {
            progress.EnableStart(false);
            progress.ClearLog();
            progress.AppendLog("一");
            progress.SetProgressText("0/2");
            progress.SetProgressPos(50);
            notice.ShowError("校验和错误");
            progress.AppendLog("二", LogSeverity::Failure);
            got = progress.AskRegistration({"/x/book.mdx", "EMail", "", "注册码错误"});
            progress.EnableStart(true);
            return RunResult::Completed;
        }));
        QVERIFY(runner.IsRunning());
        QVERIFY(!runner.Start([](ConvertProgress&, Notice&, std::stop_token) {
            return RunResult::Completed;
        }));  // one run at a time
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(!runner.IsRunning());
        QCOMPARE(finished.first().first().value<RunResult>(), RunResult::Completed);
        QCOMPARE(seen, QStringList({"off", "clear", "一", "0/2", "50", "二!", "on"}));
        QCOMPARE(host.boxes, QStringList({QStringLiteral("error:校验和错误")}));
        QCOMPARE(logAtBox, QStringList({"off", "clear", "一", "0/2", "50"}));
        QCOMPARE(host.requests.size(), std::size_t{1});
        QCOMPARE(host.requests[0].registerBy, std::string("EMail"));
        QCOMPARE(host.requests[0].reason, std::string("注册码错误"));
        QVERIFY(got);
        QCOMPARE(got->userId, std::string("example@example.com"));

        // A second run once the first has ended; a declined question answers nothing.
        host.answer.reset();
        bool declined = false;
        QVERIFY(runner.Start([&](ConvertProgress& progress, Notice&, std::stop_token) {
            declined = !progress.AskRegistration({});
            return RunResult::OpenFailed;
        }));
        QTRY_COMPARE(finished.size(), 2);
        QVERIFY(declined);
        QCOMPARE(finished.last().first().value<RunResult>(), RunResult::OpenFailed);
    }

    // A stop while the worker waits for a box: the wait ends with no answer, nothing the
    // worker reports afterwards reaches the window, and the run still ends.
    void stopEndsTheWaitAndDropsReports() {
        FakeHost host;
        ConvertRunner runner(host);
        QStringList seen;
        connect(&runner, &ConvertRunner::LogAppended,
                [&](const QString& text, LogSeverity) { seen << text; });
        QSignalSpy finished(&runner, &ConvertRunner::Finished);
        host.duringBox = [&] { runner.Stop(); };
        std::atomic<bool> sawStop{false};
        std::optional<Registration> afterStop = Registration{};
        QVERIFY(runner.Start([&](ConvertProgress& progress, Notice&, std::stop_token stop) {
            progress.AppendLog("前");
            progress.ShowMessage("提示");
            sawStop = stop.stop_requested();
            progress.AppendLog("后");
            progress.ShowMessage("不再显示");
            afterStop = progress.AskRegistration({});
            return RunResult::Stopped;
        }));
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(sawStop);
        QVERIFY(!afterStop);
        QCOMPARE(seen, QStringList({QStringLiteral("前")}));
        QCOMPARE(host.boxes, QStringList({QStringLiteral("message:提示")}));
    }

    // Abandon while the worker waits for an answer that will never be given: it returns
    // without dispatching events, and no end is reported.
    void abandonWhileWaiting() {
        FakeHost host;
        QSignalSpy* finished = nullptr;
        std::atomic<bool> waiting{false};
        std::atomic<bool> returned{false};
        {
            ConvertRunner runner(host);
            finished = new QSignalSpy(&runner, &ConvertRunner::Finished);
            QVERIFY(runner.Start([&](ConvertProgress& progress, Notice&, std::stop_token) {
                waiting = true;
                progress.ShowMessage("无人回答");  // the window's thread never dispatches it
                returned = true;
                return RunResult::Stopped;
            }));
            while (!waiting)
                std::this_thread::yield();
            runner.Abandon();
            QVERIFY(returned);
            QVERIFY(!runner.IsRunning());
            QCoreApplication::processEvents();
            QCOMPARE(finished->size(), 0);
            QVERIFY(host.boxes.isEmpty());  // the question was dropped
        }
        delete finished;
    }

    // What the engine throws ends the run with a failure line.
    void exceptionEndsTheRun() {
        FakeHost host;
        ConvertRunner runner(host);
        QStringList failures;
        connect(&runner, &ConvertRunner::LogAppended, [&](const QString& text, LogSeverity s) {
            if (s == LogSeverity::Failure)
                failures << text;
        });
        QSignalSpy finished(&runner, &ConvertRunner::Finished);
        QVERIFY(runner.Start([](ConvertProgress&, Notice&, std::stop_token) -> RunResult {
            throw std::runtime_error("坏了");
        }));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(failures, QStringList({QStringLiteral("转化意外中止：坏了")}));
        QCOMPARE(finished.first().first().value<RunResult>(), RunResult::EndedEarly);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ConvertRunnerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "convert_runner_test.moc"
