// Copy-to-arrival latency of the automatic sync: text copied on one computer until it is on the
// other computer's clipboard, against a floor measured in the same run.
//
//   build/tests/bench_sync_latency [--rounds 50] [--warmup 5] [--gap-ms 400] [--trace]
//
// Needs Xvfb and xclip; no display of its own (it starts two X servers). Builds with
// -DQUILLORY_WITH_TESTS=ON -DQUILLORY_WITH_BENCH=ON; build the targets bench_sync_latency,
// quillory_ui_instance and quillory-server first.
//
// The program: two quillory_ui_instance processes (the module with the real Firebase and
// clipboard plug-ins, as the end-to-end tests run it, through their driver in
// tests/app/screens/instance_driver.h), each on an Xvfb of its own, signed in to
// one account with Auto Paste on, against quillory-server on ephemeral loopback ports (REST and
// Listen). Each round xclip puts a new text on A's clipboard; the round ends when B's clipboard
// holds that text.
//
// The floor: a minimal client on another account of the same server, doing the same pasteText
// call (the same body shape, on a kept-alive connection) and receiving the change on a plain
// gRPC Listen of the same query; timed from before the call to the change on the stream.
// Program and floor rounds alternate, so both see the same load.
//
// Timing: one clock (CLOCK_MONOTONIC, std::chrono::steady_clock) for everything. Both ends of a
// program round are X selection-owner changes seen through XFixes by one watcher thread on both
// X servers: A's when xclip takes the clipboard, B's when the program on B takes it (its text
// is then read back and compared). No polling: the watcher sleeps in poll(2). On a loaded
// machine the watcher may hear of A's change after the program does; the line "from xclip's
// start" (from just before xclip starts, so with xclip's own start-up) bounds a round from above.
//
// --trace sets QUILLORY_SYNC_TRACE=1 on both programs and prints, per stage, the median and p90
// time from A's copy (the instances print "Sync trace <stage> <steady µs>").
#include "http_client.h"
#include "instance_driver.h"
#include "listen_stream.h"
#include "local_server.h"
#include "own_display.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace quillory::testsupport;
using namespace quillory::servertest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPassword[] = "Secret-pass1";

std::int64_t micros(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The trace lines an instance printed since the last call, as (stage, steady µs).
std::vector<std::pair<QString, std::int64_t>> takeTrace(UiInstance &instance, qsizetype &read)
{
    static const QString prefix = QStringLiteral("Sync trace ");
    std::vector<std::pair<QString, std::int64_t>> out;
    for (; read < instance.printed.size(); ++read) {
        const QString &line = instance.printed[read];
        if (!line.startsWith(prefix))
            continue;
        const QString rest = line.mid(prefix.size());
        const int space = rest.lastIndexOf(' ');
        out.emplace_back(rest.left(space), rest.mid(space + 1).toLongLong());
    }
    return out;
}

// Watches the CLIPBOARD selection's owner on two X servers through XFixes, on a thread of its own:
// when A's changes (the copy) and when B's changes, with the text B then holds.
class ClipboardWatcher
{
public:
    ClipboardWatcher(const QString &a, const QString &b)
    {
        m_ends[0] = open(a);
        m_ends[1] = open(b);
        m_thread = std::thread([this] { loop(); });
    }
    ~ClipboardWatcher()
    {
        m_stop = true;
        m_thread.join();
        for (End &end : m_ends)
            XCloseDisplay(end.display);
    }

    struct Change
    {
        Clock::time_point at;
        std::string text; // B's only
    };

    // The first change of A's owner after `after`.
    std::optional<Clock::time_point> copiedAfter(Clock::time_point after)
    {
        std::lock_guard lock(m_mutex);
        for (const Change &c : m_copies)
            if (c.at > after)
                return c.at;
        return std::nullopt;
    }
    // When B's clipboard first held `text` after `after`.
    std::optional<Clock::time_point> arrived(const std::string &text, Clock::time_point after,
                                             int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Clock::time_point> found;
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Change &c : m_arrivals)
                if (c.at > after && c.text == text)
                    return (found = c.at).has_value();
            return false;
        });
        return found;
    }

private:
    struct End
    {
        Display *display = nullptr;
        Window window = 0;
        Atom clipboard = 0, utf8 = 0, property = 0;
        int eventBase = 0;
        std::optional<Clock::time_point> pending; // an owner change whose text is being read
    };

    static End open(const QString &name)
    {
        End end;
        end.display = XOpenDisplay(name.toLatin1().constData());
        if (!end.display)
            throw std::runtime_error("cannot open display " + name.toStdString());
        int errorBase = 0;
        if (!XFixesQueryExtension(end.display, &end.eventBase, &errorBase))
            throw std::runtime_error("no XFixes on " + name.toStdString());
        end.window =
            XCreateSimpleWindow(end.display, DefaultRootWindow(end.display), 0, 0, 1, 1, 0, 0, 0);
        end.clipboard = XInternAtom(end.display, "CLIPBOARD", False);
        end.utf8 = XInternAtom(end.display, "UTF8_STRING", False);
        end.property = XInternAtom(end.display, "QUILLORY_BENCH", False);
        XFixesSelectSelectionInput(end.display, end.window, end.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask);
        XFlush(end.display);
        return end;
    }

    void loop()
    {
        while (!m_stop) {
            pollfd fds[2];
            for (int i = 0; i < 2; ++i)
                fds[i] = {ConnectionNumber(m_ends[i].display), POLLIN, 0};
            if (XPending(m_ends[0].display) == 0 && XPending(m_ends[1].display) == 0)
                poll(fds, 2, 100);
            for (int i = 0; i < 2; ++i)
                while (XPending(m_ends[i].display) > 0)
                    handle(i);
        }
    }

    void handle(int which)
    {
        End &end = m_ends[which];
        XEvent event;
        XNextEvent(end.display, &event);
        const Clock::time_point now = Clock::now();
        if (event.type == end.eventBase + XFixesSelectionNotify) {
            const auto *notify = reinterpret_cast<XFixesSelectionNotifyEvent *>(&event);
            if (notify->owner == None)
                return;
            if (which == 0) {
                std::lock_guard lock(m_mutex);
                m_copies.push_back({now, {}});
                return;
            }
            end.pending = now;
            XConvertSelection(end.display, end.clipboard, end.utf8, end.property, end.window,
                              notify->selection_timestamp);
            XFlush(end.display);
        } else if (event.type == SelectionNotify && which == 1 && end.pending) {
            std::string text;
            if (event.xselection.property != None) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char *data = nullptr;
                if (XGetWindowProperty(end.display, end.window, end.property, 0, 1 << 20, True,
                                       AnyPropertyType, &type, &format, &items, &after,
                                       &data) == Success &&
                    data) {
                    text.assign(reinterpret_cast<char *>(data), items);
                    XFree(data);
                }
            }
            std::lock_guard lock(m_mutex);
            m_arrivals.push_back({*end.pending, text});
            end.pending.reset();
            m_changed.notify_all();
        }
    }

    End m_ends[2];
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Change> m_copies;
    std::vector<Change> m_arrivals;
};

// The floor's receiving end: a plain Listen of the newest paste of its account, on a thread,
// noting when each text first arrives.
class FloorListen
{
public:
    FloorListen(const LocalServer &server, const TestUser &user)
        : m_stream(server, user.idToken)
    {
        if (!m_stream.add(newestPastes(user.localId)))
            throw std::runtime_error("the floor's listen did not start");
        m_stream.snapshot(); // where the account stands
        m_thread = std::thread([this] {
            while (auto message = m_stream.next()) {
                if (!message->has_document_change())
                    continue;
                const auto &fields = message->document_change().document().fields();
                const auto it = fields.find("textContent");
                if (it == fields.end())
                    continue;
                std::lock_guard lock(m_mutex);
                m_arrived.emplace(it->second.string_value(), Clock::now());
                m_changed.notify_all();
            }
        });
    }
    ~FloorListen()
    {
        m_stream.cancel();
        m_thread.join();
    }

    std::optional<Clock::time_point> arrived(const std::string &text, int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_arrived.count(text) > 0; }))
            return std::nullopt;
        return m_arrived.at(text);
    }

private:
    ListenStream m_stream;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Clock::time_point> m_arrived;
};

struct Figures
{
    std::vector<double> ms;
    int lost = 0;
    double quantile(double q) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double at = q * double(sorted.size() - 1);
        const size_t low = size_t(at);
        const size_t high = std::min(low + 1, sorted.size() - 1);
        return sorted[low] + (sorted[high] - sorted[low]) * (at - double(low));
    }
};

// Auto Paste on and the oldest paste deleted when the account is full (rounds go on past its
// paste limit).
TestUser accountWithAutoPaste(const LocalServer &server, const std::string &email)
{
    const TestUser user = server.createVerifiedUser(email, kPassword);
    const std::string target = "/v1/projects/" + server.projectId() +
                               "/databases/(default)/documents/users/" + user.localId;
    const json fields = {{"storageUsed", {{"doubleValue", 0.0}}},
                         {"autoPaste", {{"booleanValue", true}}},
                         {"autoDeleteWhenFull", {{"booleanValue", true}}}};
    const HttpResponse r = httpRequest(
        server.port(), "PATCH", target,
        {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
        json{{"fields", fields}}.dump());
    if (r.status != 200)
        throw std::runtime_error("cannot switch Auto Paste on: " + r.body);
    return user;
}

// One instance with the automatic sync on `display`, signed in to the account.
std::unique_ptr<UiInstance> signedIn(const QString &name, const LocalServer &server,
                                     const QString &display, const std::string &email)
{
    auto instance = std::make_unique<UiInstance>(
        name,
        QStringList{"--origin", QString::fromStdString(server.origin()), "--listen-origin",
                    QStringLiteral("http://127.0.0.1:%1").arg(server.listenPort()),
                    "--memory-keystore", "--sync"},
        QString(), display);
    if (instance->readLine() != "ready")
        throw std::runtime_error("cannot start quillory_ui_instance");
    const QString answer = runAll(*instance, signInSteps(QString::fromStdString(email), kPassword));
    if (!answer.startsWith("ok"))
        throw std::runtime_error(answer.toStdString());
    return instance;
}

// Waits `ms` while the instances' console lines are read.
void settle(int ms, UiInstance &a, UiInstance &b)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
        a.pump();
        b.pump();
    }
}

// A text of the shape the program sends: Base64 of about the size its cipher gives a short text.
std::string randomBase64(int bytes)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (int i = 0; i < (bytes + 2) / 3 * 4; ++i)
        out += kAlphabet[QRandomGenerator::global()->bounded(64)];
    return out;
}

void report(const char *what, const Figures &f)
{
    std::printf("%-21s median %7.1f ms  p90 %7.1f ms  min %7.1f  max %7.1f  (%zu rounds, %d "
                "lost)\n",
                what, f.quantile(0.5), f.quantile(0.9),
                f.ms.empty() ? 0 : *std::min_element(f.ms.begin(), f.ms.end()),
                f.ms.empty() ? 0 : *std::max_element(f.ms.begin(), f.ms.end()), f.ms.size(),
                f.lost);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The instances' console lines are kept, not shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    int rounds = 50, warmup = 5, gapMs = 400;
    bool trace = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const auto next = [&] { return i + 1 < args.size() ? args[++i].toInt() : 0; };
        if (args[i] == "--rounds")
            rounds = next();
        else if (args[i] == "--warmup")
            warmup = next();
        else if (args[i] == "--gap-ms")
            gapMs = next();
        else if (args[i] == "--trace")
            trace = true;
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--warmup N] [--gap-ms MS] [--trace]\n",
                         argv[0]);
            return 2;
        }
    }

    try {
        std::printf("load average at start: %s\n", loadAverage().c_str());
        LocalServerOptions options;
        options.logFile = "/dev/null";
        LocalServer server(options);
        const std::string email = "latency@example.com";
        accountWithAutoPaste(server, email);
        const TestUser floorUser = accountWithAutoPaste(server, "floor@example.com");

        if (trace)
            qputenv("QUILLORY_SYNC_TRACE", "1");
        OwnDisplay displayA, displayB;
        if (!displayA.ok() || !displayB.ok())
            throw std::runtime_error("Xvfb did not start");
        const std::unique_ptr<UiInstance> instanceA = signedIn("A", server, displayA.name(), email);
        const std::unique_ptr<UiInstance> instanceB = signedIn("B", server, displayB.name(), email);
        UiInstance &a = *instanceA, &b = *instanceB;
        qsizetype readA = 0, readB = 0;
        settle(2000, a, b); // both listens up
        ClipboardWatcher watcher(displayA.name(), displayB.name());
        FloorListen floorListen(server, floorUser);
        HttpConnection floorConnection(server.port());
        const std::string pasteTarget =
            "/" + server.projectId() + "/" + server.region() + "/pasteText";

        // fromStart: from just before xclip starts, an upper bound that holds even when the
        // watcher hears of A's change late (a loaded machine).
        Figures program, fromStart, floor;
        std::map<QString, std::vector<double>> stages;
        const QByteArray tag = QByteArray::number(QRandomGenerator::global()->generate(), 16);
        std::unique_ptr<QProcess> previousXclip;
        for (int round = -warmup; round < rounds; ++round) {
            const bool counted = round >= 0;
            // The program.
            const std::string text =
                "latency " + tag.toStdString() + " " + std::to_string(round + warmup) + " ✓";
            takeTrace(a, readA);
            takeTrace(b, readB);
            const Clock::time_point before = Clock::now();
            auto xclip = std::make_unique<QProcess>();
            xclip->start("xclip",
                         {"-display", displayA.name(), "-selection", "clipboard", "-i", "-quiet"});
            xclip->waitForStarted();
            xclip->write(QByteArray::fromStdString(text));
            xclip->waitForBytesWritten(10000);
            xclip->closeWriteChannel();
            const std::optional<Clock::time_point> arrived = watcher.arrived(text, before, 10000);
            const std::optional<Clock::time_point> copied = watcher.copiedAfter(before);
            if (arrived && copied) {
                const double ms = double(micros(*arrived) - micros(*copied)) / 1000.0;
                if (counted) {
                    program.ms.push_back(ms);
                    fromStart.ms.push_back(double(micros(*arrived) - micros(before)) / 1000.0);
                }
                settle(50, a, b); // the trace lines of this round
                if (counted && trace) {
                    std::map<QString, std::int64_t> first;
                    for (const auto &[stage, at] : takeTrace(a, readA))
                        first.emplace("A " + stage, at);
                    for (const auto &[stage, at] : takeTrace(b, readB))
                        first.emplace("B " + stage, at);
                    for (const auto &[stage, at] : first)
                        stages[stage].push_back(double(at - micros(*copied)) / 1000.0);
                    stages["B clipboard owned (X)"].push_back(ms);
                }
            } else if (counted) {
                ++program.lost;
                ++fromStart.lost;
                std::fprintf(stderr, "round %d: the text did not arrive\n", round);
            }
            settle(gapMs, a, b);
            // The xclip before this one lost the clipboard to it and ended; ours to reap. This
            // one owns A's clipboard until the next one takes it: ending it now would be a change
            // of A's clipboard just before the next copy, which the program would take for the
            // start of a burst.
            if (previousXclip) {
                previousXclip->kill();
                previousXclip->waitForFinished(5000);
            }
            previousXclip = std::move(xclip);

            // The floor.
            const std::string sealed = randomBase64(int(text.size()) + 40);
            const json body = {{"textContent", sealed},
                               {"expireDate", 1900000000000.0},
                               {"deviceId", "bench-floor-device-id1"},
                               {"deviceName", "bench"}};
            const Clock::time_point start = Clock::now();
            const HttpResponse answer =
                floorConnection.request("POST", pasteTarget,
                                        {{"authorization", "Bearer " + floorUser.idToken},
                                         {"content-type", "application/json; charset=utf-8"}},
                                        body.dump());
            if (answer.status != 200)
                throw std::runtime_error("the floor's pasteText failed: " + answer.body);
            const std::optional<Clock::time_point> seen = floorListen.arrived(sealed, 10000);
            if (counted) {
                if (seen)
                    floor.ms.push_back(double(micros(*seen) - micros(start)) / 1000.0);
                else
                    ++floor.lost;
            }
            settle(50, a, b);
        }

        if (previousXclip) {
            previousXclip->kill();
            previousXclip->waitForFinished(5000);
        }
        std::printf("rounds %d (after %d warm-up), gap %d ms\n", rounds, warmup, gapMs);
        report("program", program);
        report("  from xclip's start", fromStart);
        report("floor", floor);
        if (floor.quantile(0.5) > 0)
            std::printf("ratio                 median %.1fx  p90 %.1fx\n",
                        program.quantile(0.5) / floor.quantile(0.5),
                        program.quantile(0.9) / floor.quantile(0.9));
        if (trace) {
            std::printf("stages, ms after A's copy (median, p90):\n");
            std::vector<std::pair<double, QString>> order;
            for (const auto &[stage, values] : stages) {
                Figures f{values, 0};
                order.emplace_back(f.quantile(0.5), stage);
            }
            std::sort(order.begin(), order.end());
            for (const auto &[median, stage] : order) {
                Figures f{stages[stage], 0};
                std::printf("  %-36s %7.1f %7.1f\n", qPrintable(stage), median, f.quantile(0.9));
            }
        }
        std::printf("load average at end: %s\n", loadAverage().c_str());
        return program.lost == 0 && floor.lost == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_sync_latency: %s\n", e.what());
        return 1;
    }
}
