import QtQuick
import QtQuick.Controls as Q
import QtQuick.Dialogs
import QtQuick.Layouts
import Quillory

// The main job: "Copy" fetches the newest paste onto the clipboard, "Paste" sends the clipboard's
// text, or on a long press a file from the picker.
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

    Flickable {
        id: scroller
        anchors.fill: parent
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
}
