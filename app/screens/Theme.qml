pragma Singleton
import QtQuick

// Colours shared by every screen.
QtObject {
    readonly property color accent: "#EF5350"
    readonly property color tabBar: "#F44336"
    readonly property color tabIndicator: "#FC6E88"
    // The light Material theme's background, which the pages draw; the first frame draws it
    // before the controls have loaded.
    readonly property color pageBackground: "#FAFAFA"
}
