import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Quillory

// The root: the application frame with its screen stack, under the toast layer.
Item {
    id: root
    objectName: "launchScreen"
    Material.theme: Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    // The frame's theme changes animate over this long.
    readonly property int themeAnimationDuration: 200
    property alias stack: frame

    LaunchScreenState {
        id: state
        objectName: "launchScreenState"
        Component.onCompleted: build()
        onLaunchedChanged: {
            if (!launched)
                return
            // A kept sign-in session goes straight on to the tab frame.
            if (signedIn)
                frame.replace(null, Qt.resolvedUrl("MainTabView.qml"))
            else
                frame.replace(null, root.welcomeUrl)
        }
        onSessionRefused: frame.replace(null, root.welcomeUrl)
    }

    // By its address, like the tab frame: the screens (and the imports they need) load when they
    // are first shown, not before the first frame, which shows the empty page.
    readonly property url welcomeUrl: Qt.resolvedUrl("Welcome.qml")

    StackView {
        id: frame
        objectName: "applicationFrame"
        anchors.fill: parent
        initialItem: Page { objectName: "emptyPage" }
    }

    ToastLayer {
        anchors.fill: parent
        z: 1000
    }
}
