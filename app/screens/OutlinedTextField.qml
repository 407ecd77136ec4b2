import QtQuick
import QtQuick.Controls as Q
import Quillory

// A text input with an outlined border and a label that rests inside the box while it is empty
// and moves onto the border once it has focus or text.
Q.TextField {
    id: field
    property string label
    // What the platform may fill in here ("username", "password", "newPassword").
    property string autofillHint
    readonly property bool labelRaised: activeFocus || text.length > 0

    implicitWidth: 320
    leftPadding: 12
    rightPadding: 12
    topPadding: 16
    bottomPadding: 16
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    font.pixelSize: 16
    color: "black"
    selectByMouse: true

    background: Rectangle {
        implicitHeight: 56
        radius: 4
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.accent : "#8A000000"
    }

    Rectangle {
        objectName: "fieldLabel"
        x: 8
        y: field.labelRaised ? -height / 2 : (field.height - height) / 2
        width: labelText.implicitWidth + 8
        height: labelText.implicitHeight
        color: field.labelRaised ? "white" : "transparent"
        Behavior on y { NumberAnimation { duration: 150 } }
        Text {
            id: labelText
            anchors.centerIn: parent
            text: field.label
            font.pixelSize: field.labelRaised ? 12 : 16
            color: field.activeFocus ? Theme.accent : "#99000000"
        }
    }
}
