import QtQuick
import QtQuick.Controls as Q
import QtQuick.Layouts
import Quillory

// A question before something that cannot be undone, drawn like the rest of the program: the
// question, a detail line when there is one, "Cancel" and the action on the accent colour.
// Enter takes the action, Escape (or a click beside the card) cancels.
Q.Popup {
    id: dialog
    objectName: "confirmDialog"
    property string question
    property string detail
    property string actionLabel: "Delete"
    signal confirmed()

    modal: true
    focus: true
    closePolicy: Q.Popup.CloseOnEscape | Q.Popup.CloseOnPressOutside
    parent: Q.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(380, (parent ? parent.width : 380) - 32)
    padding: 20

    function confirm() {
        close()
        confirmed()
    }

    background: Rectangle {
        radius: 12
        color: "white"
        border.color: "#E0E0E0"
    }

    contentItem: FocusScope {
        focus: true
        implicitHeight: column.implicitHeight
        Keys.onReturnPressed: dialog.confirm()
        Keys.onEnterPressed: dialog.confirm()

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12
            Q.Label {
                objectName: "confirmQuestion"
                Layout.fillWidth: true
                text: dialog.question
                wrapMode: Text.Wrap
                color: "black"
                font.pixelSize: 17
            }
            Q.Label {
                objectName: "confirmDetail"
                Layout.fillWidth: true
                visible: dialog.detail !== ""
                text: dialog.detail
                wrapMode: Text.Wrap
                color: "#616161"
                font.pixelSize: 14
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 12
                Q.Button {
                    objectName: "confirmCancel"
                    text: "Cancel"
                    flat: true
                    font.capitalization: Font.MixedCase
                    onClicked: dialog.close()
                }
                RoundButton {
                    objectName: "confirmAction"
                    label: dialog.actionLabel
                    labelSize: 15
                    innerSpacing: 12
                    onActivated: dialog.confirm()
                }
            }
        }
    }
}
