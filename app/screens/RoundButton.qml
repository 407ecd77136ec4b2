import QtQuick
import QtQuick.Controls as Controls
import QtQuick.Controls.Material

// The button control every screen uses: a raised stadium filled with the accent colour, an
// optional symbol above a black label. The handler gets false for a press and true, once, for a
// long press (which then does not also count as a press).
Item {
    id: root
    property string label
    property real verticalMargin: 0
    property real labelSize: 14
    property string icon: ""
    property real innerSpacing: 10
    signal activated(bool longPress)

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight + 2 * verticalMargin

    Controls.Button {
        id: button
        objectName: "roundButton"
        y: root.verticalMargin
        anchors.horizontalCenter: parent.horizontalCenter
        padding: root.innerSpacing
        leftPadding: root.innerSpacing
        rightPadding: root.innerSpacing
        topPadding: root.innerSpacing
        bottomPadding: root.innerSpacing
        topInset: 0
        bottomInset: 0
        leftInset: 0
        rightInset: 0
        Material.elevation: 2
        Material.background: Theme.accent

        property bool longPressed: false
        onPressed: longPressed = false
        onPressAndHold: {
            longPressed = true
            root.activated(true)
        }
        onClicked: {
            if (!longPressed)
                root.activated(false)
        }

        background: Rectangle {
            implicitWidth: 64
            implicitHeight: 36
            radius: height / 2
            color: button.down ? Qt.darker(Theme.accent, 1.1) : Theme.accent
            border.width: 0
        }

        contentItem: Column {
            spacing: 0
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: root.icon
                size: root.icon.length > 0 ? 30 : 0
                visible: root.icon.length > 0
            }
            Controls.Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.label
                color: "black"
                font.pixelSize: root.labelSize
            }
        }
    }
}
