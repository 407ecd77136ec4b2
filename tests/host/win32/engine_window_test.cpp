// EngineWindow with the stand-in engine: the view embedded as child content, shown after the
// first frame, messages offered to the engine first, plug-ins registered, and the engine shut
// down with the window.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine_project.h"
#include "engine_window.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "stand_in_hooks.h"
#include "test_support.h"

namespace quillory::test {
namespace {

using host::win32::EngineWindow;

class EngineWindowTest : public ::testing::Test
{
protected:
    void SetUp() override { QlStandInReset(); }
    // A window declared in the test body is already destroyed when this runs, so the reset does
    // not happen under a live engine.
    void TearDown() override { QlStandInReset(); }

    static host::EngineProject project()
    {
        return host::makeEngineProject(host::kDataDirectory, {"--test"}, L'\\');
    }
    static bool create(EngineWindow &window)
    {
        return window.create(L"Quillory", {10, 10}, {1280, 720});
    }
    // Use this only while the window is open: closing it leaves viewController() null, which is
    // why tests that look afterwards count live engines instead.
    static QlEngineRef engineOf(const EngineWindow &window)
    {
        return QlViewControllerGetEngine(window.viewController());
    }
};

TEST_F(EngineWindowTest, StaysHiddenUntilTheFirstFrameThenShowsInNormalState)
{
    // Set before the window exists; a frame drawn during creation would otherwise show the window
    // before the hidden check.
    QlStandInHoldFrames(true);
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    HWND handle = window.handle();
    // Lets everything creation has queued run first, so that the window is hidden because no frame
    // came and not because its messages were still waiting.
    pumpPendingMessages();
    EXPECT_FALSE(IsWindowVisible(handle));
    EXPECT_EQ(QlStandInFramesDrawn(engineOf(window)), 0);

    QlStandInHoldFrames(false);
    ASSERT_TRUE(pumpMessagesUntil([&] { return IsWindowVisible(handle) != FALSE; }));
    EXPECT_GE(QlStandInFramesDrawn(engineOf(window)), 1);
    EXPECT_FALSE(IsIconic(handle));
    EXPECT_FALSE(IsZoomed(handle));
}

TEST_F(EngineWindowTest, EmbedsTheViewAsFocusedChildFillingTheClientArea)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    HWND view =
        static_cast<HWND>(QlViewGetNativeWindow(QlViewControllerGetView(window.viewController())));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(window.childContent(), view);
    EXPECT_EQ(GetParent(view), window.handle());
    // GetFocus reports only focus held by the calling thread's windows, so this relies on the
    // window being created on the test's own thread.
    EXPECT_EQ(GetFocus(), view);

    RECT client{};
    GetClientRect(window.handle(), &client);
    RECT viewRect{};
    GetWindowRect(view, &viewRect);
    // GetWindowRect gives screen coordinates. A RECT has the layout of two POINTs, hence the count
    // of 2, and mapping both corners makes them comparable with the client rectangle, which starts
    // at 0,0.
    MapWindowPoints(HWND_DESKTOP, window.handle(), reinterpret_cast<POINT *>(&viewRect), 2);
    EXPECT_EQ(viewRect.left, 0);
    EXPECT_EQ(viewRect.top, 0);
    EXPECT_EQ(viewRect.right, client.right);
    EXPECT_EQ(viewRect.bottom, client.bottom);
}

TEST_F(EngineWindowTest, RegistersThePluginsInOrderEachThroughItsOwnRegistrar)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    // Then the host's own main-window channel.
    EXPECT_STREQ(QlEngineRegisteredPluginNames(engineOf(window)),
                 "CloudFirestorePlugin\nFirebaseAuthPlugin\nFirebaseCorePlugin\n"
                 "FirebaseStoragePlugin\nClipboardPlugin\nUrlLauncherPlugin\n"
                 "NotificationsPlugin\nGlobalShortcutsPlugin\nTrayPlugin\nMainWindowPlugin");
    // Each line pairs an entry point with the plug-in name of the registrar it received, so a
    // swapped registrar shows up here. GlobalShortcutsPlugin and MainWindowPlugin are in the name
    // list above but have no entry point that logs, which leaves eight lines for ten names.
    EXPECT_STREQ(QlStandInEntryLog(engineOf(window)),
                 "CloudFirestorePluginRegisterWithRegistrar<-CloudFirestorePlugin\n"
                 "FirebaseAuthPluginRegisterWithRegistrar<-FirebaseAuthPlugin\n"
                 "FirebaseCorePluginRegisterWithRegistrar<-FirebaseCorePlugin\n"
                 "FirebaseStoragePluginRegisterWithRegistrar<-FirebaseStoragePlugin\n"
                 "ClipboardPluginRegisterWithRegistrar<-ClipboardPlugin\n"
                 "UrlLauncherPluginRegisterWithRegistrar<-UrlLauncherPlugin\n"
                 "NotificationsPluginRegisterWithRegistrar<-NotificationsPlugin\n"
                 "TrayPluginRegisterWithRegistrar<-TrayPlugin\n");
}

// "Keep running in the tray": while the module asks for it, closing the window hides it and the
// engine stays; Show brings it back; Quit ends it all the same.
TEST_F(EngineWindowTest, ClosingHidesWhileTheProgramKeepsRunningInTheTray)
{
    namespace window_channel = contract::main_window;
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    ASSERT_TRUE(pumpMessagesUntil([&] { return IsWindowVisible(window.handle()) != FALSE; }));
    // The test plays the module's side of the channel, using a messenger from a registrar under a
    // name of its own.
    engine::Messenger *module = engine::messengerForRegistrar(
        QlEngineGetRegistrarForPlugin(engineOf(window), "test"));
    ASSERT_NE(module, nullptr);
    // Makes the asynchronous call look synchronous by pumping messages until the reply arrives.
    // Without a reply the caller gets a failed response, so its own check fails instead of an
    // empty optional being read.
    const auto call = [&](const char *method, nlohmann::json args) {
        std::optional<engine::MethodResponse> answer;
        module->invokeMethod(window_channel::kChannel, method, std::move(args),
                             [&](const engine::MethodResponse &r) { answer = r; });
        EXPECT_TRUE(pumpMessagesUntil([&] { return answer.has_value(); })) << method;
        return answer.value_or(engine::MethodResponse::failure("none", "no answer"));
    };

    // The value has to be a JSON boolean; a string such as "yes" is refused, not converted.
    EXPECT_EQ(call(window_channel::kSetCloseHides, {{window_channel::kValue, "yes"}}).code,
              contract::kBadArguments);
    ASSERT_TRUE(call(window_channel::kSetCloseHides, {{window_channel::kValue, true}}).ok);
    // Sending to a window of the same thread runs its window procedure before returning, so the
    // results can be checked without pumping.
    SendMessageW(window.handle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window.handle()));
    EXPECT_FALSE(IsWindowVisible(window.handle()));
    EXPECT_NE(window.viewController(), nullptr);

    ASSERT_TRUE(call(window_channel::kShow, {{window_channel::kIfHidden, true}}).ok);
    EXPECT_TRUE(IsWindowVisible(window.handle()));

    // Kept apart because window.handle() becomes null once the window is destroyed, and IsWindow
    // on null would prove nothing.
    HWND handle = window.handle();
    ASSERT_TRUE(call(window_channel::kQuit, nullptr).ok);
    // The reply to Quit may come before the window is gone, so the destruction is waited for
    // separately.
    ASSERT_TRUE(pumpMessagesUntil([&] { return !IsWindow(handle); }));
    EXPECT_EQ(window.viewController(), nullptr);
}

// Started at login: the window stays hidden after the first frame until it is asked for.
TEST_F(EngineWindowTest, StartedHiddenItOpensOnlyWhenAskedFor)
{
    EngineWindow window(project());
    window.setStartHidden(true);
    ASSERT_TRUE(create(window));
    // The first frame is what normally shows the window. Waiting for it, then pumping what it may
    // have queued, makes the hidden check below meaningful.
    ASSERT_TRUE(pumpMessagesUntil([&] { return QlStandInFramesDrawn(engineOf(window)) >= 1; }));
    pumpPendingMessages();
    EXPECT_FALSE(IsWindowVisible(window.handle()));

    engine::Messenger *module = engine::messengerForRegistrar(
        QlEngineGetRegistrarForPlugin(engineOf(window), "test"));
    std::optional<engine::MethodResponse> answer;
    module->invokeMethod(contract::main_window::kChannel, contract::main_window::kShow,
                         {{contract::main_window::kIfHidden, true}},
                         [&](const engine::MethodResponse &r) { answer = r; });
    ASSERT_TRUE(pumpMessagesUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(IsWindowVisible(window.handle()));
}

TEST_F(EngineWindowTest, ClosingEndsTheWindowOtherwise)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    engine::Messenger *module = engine::messengerForRegistrar(
        QlEngineGetRegistrarForPlugin(engineOf(window), "test"));
    std::optional<engine::MethodResponse> answer;
    module->invokeMethod(contract::main_window::kChannel, contract::main_window::kSetCloseHides,
                         {{contract::main_window::kValue, false}},
                         [&](const engine::MethodResponse &r) { answer = r; });
    // The setting has to be answered before WM_CLOSE is sent, or the close could still run under
    // the earlier one.
    ASSERT_TRUE(pumpMessagesUntil([&] { return answer.has_value(); }));
    HWND handle = window.handle();
    SendMessageW(handle, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(handle));
}

TEST_F(EngineWindowTest, FontChangeReloadsTheSystemFonts)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    EXPECT_EQ(SendMessageW(window.handle(), WM_FONTCHANGE, 0, 0), 0);
    EXPECT_EQ(QlStandInFontReloads(engineOf(window)), 1);
}

TEST_F(EngineWindowTest, AMessageTheEngineConsumesGoesNoFurther)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));

    QlStandInConsumeMessage(WM_FONTCHANGE, 42);
    // The engine's result, 42, becomes the result of the message, and the window's own handling is
    // skipped, so no font reload is counted.
    EXPECT_EQ(SendMessageW(window.handle(), WM_FONTCHANGE, 0, 0), 42);
    EXPECT_EQ(QlStandInFontReloads(engineOf(window)), 0);

    RECT before{};
    GetWindowRect(window.handle(), &before);
    // An 800 by 450 rectangle at 300,200, well away from where the window was created. If the
    // message got past the engine and the window took up the suggestion, the two rectangles would
    // differ.
    RECT suggested{300, 200, 1100, 650};
    QlStandInConsumeMessage(WM_DPICHANGED, 7);
    EXPECT_EQ(SendMessageW(window.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                           reinterpret_cast<LPARAM>(&suggested)),
              7);
    RECT after{};
    GetWindowRect(window.handle(), &after);
    EXPECT_TRUE(EqualRect(&before, &after));
}

TEST_F(EngineWindowTest, ClosingShutsDownTheEngineAndPostsQuit)
{
    EngineWindow window(project());
    ASSERT_TRUE(create(window));
    window.setQuitOnClose(true);
    ASSERT_EQ(QlStandInLiveEngines(), 1);
    HWND view = window.childContent();

    SendMessageW(window.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(window.viewController(), nullptr);
    EXPECT_EQ(QlStandInLiveEngines(), 0);
    EXPECT_FALSE(IsWindow(view));
    MSG message;
    // PM_REMOVE also takes WM_QUIT off this thread's queue; left there, it would meet the message
    // pumps of later tests.
    EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(EngineWindowTest, DestroyingTheWindowObjectShutsDownTheEngineAndUnregistersTheClass)
{
    // Held by pointer so that the object can be destroyed in mid-test and its traces looked for
    // afterwards.
    auto window = std::make_unique<EngineWindow>(project());
    ASSERT_TRUE(create(*window));
    HWND handle = window->handle();
    window.reset();
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(QlStandInLiveEngines(), 0);
    EXPECT_FALSE(EngineWindow::isClassRegistered());
}

// Runs the same checks once for each point at which start-up can fail, and inherits the reset that
// clears the forced failure again.
class EngineWindowFailureTest : public EngineWindowTest,
                                public ::testing::WithParamInterface<QlStandInFailure>
{
};

TEST_P(EngineWindowFailureTest, FailsCreationShowsNothingAndLeavesNoEngine)
{
    QlStandInSetFailure(GetParam());
    EngineWindow window(project());
    EXPECT_FALSE(create(window));
    EXPECT_EQ(window.viewController(), nullptr);
    EXPECT_EQ(QlStandInLiveEngines(), 0);
    pumpPendingMessages();
    // A failed creation may leave either no handle or a hidden window; both are accepted, a
    // visible one is not.
    EXPECT_FALSE(window.handle() && IsWindowVisible(window.handle()));
}

INSTANTIATE_TEST_SUITE_P(Failures, EngineWindowFailureTest,
                         ::testing::Values(QlStandInFailEngine, QlStandInFailView),
                         [](const auto &info) {
                             // GoogleTest needs a distinct alphanumeric name for each parameter,
                             // so the enum values are turned into words.
                             return info.param == QlStandInFailEngine ? "Engine" : "View";
                         });

} // namespace
} // namespace quillory::test
