import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quillory

// The application frame: the screen stack, in the program's style. It shows the empty page until
// the launch sequence has read the sign-in flag, then the welcome screen or the tab frame.
Item {
    id: frame
    required property LaunchScreenState launchState
    Material.theme: Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    property alias stack: stack

    // By their address: the screens (and the imports they need) load when they are first shown.
    readonly property url welcomeUrl: Qt.resolvedUrl("Welcome.qml")

    function showLaunched() {
        if (!launchState.launched)
            return
        // A kept sign-in session goes straight on to the tab frame.
        if (launchState.signedIn)
            stack.replace(null, Qt.resolvedUrl("MainTabView.qml"))
        else
            stack.replace(null, welcomeUrl)
    }

    Connections {
        target: frame.launchState
        function onLaunchedChanged() { frame.showLaunched() }
        function onSessionRefused() { stack.replace(null, frame.welcomeUrl) }
    }

    StackView {
        id: stack
        objectName: "applicationFrame"
        anchors.fill: parent
        initialItem: Page { objectName: "emptyPage" }
        // The launch sequence may have ended while the frame loaded.
        Component.onCompleted: frame.showLaunched()
    }
}
