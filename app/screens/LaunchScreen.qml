import QtQuick
import Quillory

// The root: the toast layer over the application frame. The first frame shows the root as a plain
// page in the pages' background; the frame, with the controls and their style, loads on the turn
// after it, so that the window opens without waiting for them.
Item {
    id: root
    objectName: "launchScreen"
    // The frame's screen stack; null until the frame has loaded.
    readonly property Item stack: frame.item ? frame.item.stack : null

    // The page's background is the window's own: a frame with nothing else in it is a clear, and
    // draws no shape at all.
    Binding {
        target: root.Window.window
        property: "color"
        value: Theme.pageBackground
        when: root.Window.window !== null
    }

    LaunchScreenState {
        id: state
        objectName: "launchScreenState"
        Component.onCompleted: build()
    }

    Loader {
        id: frame
        anchors.fill: parent
        asynchronous: true
    }

    // A turn of its own, queued behind the first frame's.
    Component.onCompleted: Qt.callLater(() => frame.setSource(Qt.resolvedUrl("ApplicationFrame.qml"),
                                                              { launchState: state }))

    ToastLayer {
        anchors.fill: parent
        z: 1000
    }
}
