import QtQuick
import Quillory

// Draws the toasts above everything. It takes no pointer input: clicks reach the screen below.
Item {
    id: layer
    property var model: Module.toasts
    // Moves the toasts up when something covers the bottom of the window.
    property real bottomInset: 0

    Item {
        id: area
        anchors.fill: parent
        anchors.bottomMargin: layer.bottomInset
        Behavior on anchors.bottomMargin { NumberAnimation { duration: 250 } }

        Repeater {
            model: layer.model
            delegate: Item {
                objectName: "toast"
                anchors.fill: parent
                opacity: model.opacity
                property string text: model.text
                Rectangle {
                    anchors.centerIn: parent
                    width: label.width + 16
                    height: label.height + 8
                    radius: 10
                    color: "#DD000000"
                    Text {
                        id: label
                        objectName: "toastText"
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, area.width - 100 - 16)
                        text: model.text
                        color: "white"
                        font.pixelSize: 15
                        font.weight: Font.Normal
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        LayoutMirroring.enabled: false
                    }
                }
            }
        }
    }
}
