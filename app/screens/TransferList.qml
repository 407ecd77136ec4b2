import QtQuick
import QtQuick.Controls as Q
import QtQuick.Layouts
import Quillory

// The file transfers in flight, one row each: what moves, a progress bar, bytes done of the
// total, and "Cancel" while stopping it still means something.
Column {
    id: list
    property var model
    property bool downloadsOnly: false
    spacing: 0

    Repeater {
        model: list.model
        delegate: Rectangle {
            id: row
            objectName: "transferRow"
            required property int transferId
            required property bool isUpload
            required property string label
            required property double bytesDone
            required property double bytesTotal
            required property string amountText
            required property bool cancellable
            visible: !list.downloadsOnly || !isUpload
            width: list.width
            height: visible ? content.implicitHeight + 16 : 0
            color: "#FAFAFA"
            border.color: "#E0E0E0"

            RowLayout {
                id: content
                anchors.fill: parent
                anchors.margins: 8
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Q.Label {
                        objectName: "transferLabel"
                        Layout.fillWidth: true
                        text: row.label
                        color: "black"
                        font.pixelSize: 14
                        elide: Text.ElideMiddle
                    }
                    Q.ProgressBar {
                        objectName: "transferProgress"
                        Layout.fillWidth: true
                        from: 0
                        to: Math.max(row.bytesTotal, 1)
                        value: row.bytesDone
                        indeterminate: row.bytesTotal <= 0
                    }
                    Q.Label {
                        objectName: "transferAmount"
                        text: row.amountText
                        color: "#616161"
                        font.pixelSize: 12
                    }
                }
                Q.Button {
                    objectName: "transferCancel"
                    text: "Cancel"
                    flat: true
                    enabled: row.cancellable
                    onClicked: list.model.cancel(row.transferId)
                }
            }
        }
    }
}
