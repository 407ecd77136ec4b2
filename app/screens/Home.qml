import QtQuick
import QtQuick.Controls as Q
import QtQuick.Dialogs
import QtQuick.Layouts
import Quillory

// The main job: "Copy" fetches the newest paste onto the clipboard, "Paste" sends the clipboard's
// text or image, or on a long press (or a drop) a file.
Q.Page {
    id: home
    objectName: "homeScreen"
    property alias homeState: homeState
    header: TitleBar { title: "Home" }

    HomeState {
        id: homeState
        objectName: "homeState"
        onFilePickerRequested: filePicker.open()
    }

    FileDialog {
        id: filePicker
        objectName: "filePicker"
        title: "Choose a file to paste"
        fileMode: FileDialog.OpenFile
        currentFolder: homeState.pickerFolder
        onAccepted: homeState.filePicked(selectedFile)
        onRejected: homeState.filePickCancelled()
    }

    // Uploads and downloads under way, above the buttons; nothing while none is.
    TransferList {
        id: transferList
        objectName: "transferList"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        model: homeState.transfers
    }

    Flickable {
        id: scroller
        anchors.top: transferList.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight, height)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Q.ScrollBar.vertical: Q.ScrollBar {}

        ColumnLayout {
            id: column
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(0, (scroller.height - implicitHeight) / 2)
            spacing: 0

            RoundButton {
                objectName: "copyButton"
                Layout.alignment: Qt.AlignHCenter
                label: "Copy"
                icon: "copy"
                verticalMargin: 30
                labelSize: 40
                innerSpacing: 20
                onActivated: longPress => homeState.copy(longPress)
            }
            RoundButton {
                objectName: "pasteButton"
                Layout.alignment: Qt.AlignHCenter
                label: "Paste"
                icon: "paste"
                verticalMargin: 10
                labelSize: 40
                innerSpacing: 20
                onActivated: longPress => homeState.paste(longPress)
            }
            Q.Label {
                objectName: "filePickerHint"
                Layout.alignment: Qt.AlignHCenter
                text: "Long Press to Open File Picker"
                color: "black"
                font.pixelSize: 13
            }
        }
    }

    // A file dropped anywhere on the screen is sent as if picked with a long press.
    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: drop => {
            if (!drop.hasUrls)
                return
            drop.acceptProposedAction()
            homeState.filesDropped(drop.urls)
        }
    }

    Rectangle {
        objectName: "dropHint"
        anchors.fill: parent
        visible: dropArea.containsDrag
        color: "#33EF5350"
        border.color: Theme.accent
        border.width: 3
        Q.Label {
            anchors.centerIn: parent
            text: "Drop to paste the file"
            color: "black"
            font.pixelSize: 20
        }
    }
}
