import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The title bar every screen shows: a centred title on the accent colour, and the usual back
// control when the screen was opened on top of another.
ToolBar {
    id: bar
    property string title
    property bool showBack: false
    signal backClicked()

    Material.background: Theme.accent
    Material.foreground: "white"
    // The bar's shadow is a shader effect, which the software renderer cannot draw: there it
    // would take the whole background with it and leave the white title on white.
    Material.elevation: GraphicsInfo.api === GraphicsInfo.Software ? 0 : 4

    ToolButton {
        objectName: "backButton"
        visible: bar.showBack
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        contentItem: Icon { name: "arrow_back"; color: "white" }
        onClicked: bar.backClicked()
    }
    Label {
        objectName: "titleLabel"
        anchors.centerIn: parent
        text: bar.title
        font.pixelSize: 20
        font.weight: Font.Medium
        color: "white"
        elide: Label.ElideRight
    }
}
