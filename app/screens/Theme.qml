pragma Singleton
import QtQuick

// Colours shared by every screen.
QtObject {
    readonly property color accent: "#EF5350"
    readonly property color tabBar: "#F44336"
    readonly property color tabIndicator: "#FC6E88"
}
