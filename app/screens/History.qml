import QtQuick
import QtQuick.Controls as Q
import Quillory

// The recent pastes: a tap copies a paste again, a swipe from right to left deletes it.
Q.Page {
    id: page
    objectName: "historyScreen"
    property alias historyState: historyState
    header: TitleBar { title: historyState.title }

    HistoryState {
        id: historyState
        objectName: "historyState"
    }

    Q.BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        visible: historyState.loading
        running: visible
    }

    // A tapped file paste is fetched before it goes on the clipboard: its row, with Cancel.
    TransferList {
        id: downloadList
        objectName: "downloadList"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        downloadsOnly: true
        model: historyState.transfers
        z: 1
    }

    // Why the title shows no numbers, unless the list's own failure says it already.
    Q.Label {
        objectName: "limitFailureLabel"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 8
        visible: historyState.limitFailure !== "" && historyState.failure !== historyState.limitFailure
                 && !historyState.loading
        text: historyState.limitFailure
        font.pixelSize: 14
        color: "#C62828"
        z: 1
    }

    Q.Label {
        objectName: "noPastesLabel"
        anchors.centerIn: parent
        visible: !historyState.loading && !historyState.failure && historyState.pastes.count === 0
        text: "No Pastes Found"
        font.pixelSize: 20
    }

    Q.Label {
        objectName: "loadFailureLabel"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        visible: historyState.failure !== ""
        text: historyState.failure
        font.pixelSize: 16
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    ListView {
        id: list
        objectName: "pasteList"
        anchors.top: downloadList.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: !historyState.loading && historyState.pastes.count > 0
        model: historyState.pastes
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Q.ScrollBar.vertical: Q.ScrollBar {}

        delegate: Q.SwipeDelegate {
            id: item
            objectName: "pasteItem"
            required property string pasteId
            required property string title
            required property string subtitle
            required property string thumbnail
            required property string device
            width: ListView.view.width
            leftPadding: 16
            rightPadding: 16
            topPadding: 8
            bottomPadding: 8

            contentItem: Row {
                spacing: 12
                // An image paste this computer has fetched shows a small picture of itself.
                Image {
                    objectName: "pasteThumbnail"
                    visible: item.thumbnail !== ""
                    source: item.thumbnail
                    width: visible ? 40 : 0
                    height: 40
                    anchors.verticalCenter: parent.verticalCenter
                    sourceSize.width: 80
                    sourceSize.height: 80
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                }
                Column {
                    spacing: 2
                    width: parent.width - (item.thumbnail !== "" ? 52 : 0)
                    Q.Label {
                        objectName: "pasteTitle"
                        width: parent.width
                        text: item.title
                        font.pixelSize: 16
                        color: "black"
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Q.Label {
                        objectName: "pasteSubtitle"
                        width: parent.width
                        text: item.subtitle
                        font.pixelSize: 14
                        color: "#757575"
                        elide: Text.ElideRight
                    }
                    Q.Label {
                        objectName: "pasteDevice"
                        width: parent.width
                        visible: item.device !== ""
                        text: item.device
                        font.pixelSize: 12
                        color: "#757575"
                        elide: Text.ElideRight
                    }
                }
            }

            background: Rectangle {
                // Pressed shading for a tap, not while the item is being swiped away.
                color: item.down && item.swipe.position === 0 ? "#EEEEEE" : "white"
                border.color: "#BDBDBD"
                border.width: 1
            }

            // Only the right side is set: a swipe from left to right has nothing to reveal and
            // stays closed.
            swipe.right: Rectangle {
                objectName: "deleteBackground"
                width: item.width
                height: item.height
                anchors.right: parent.right
                color: "red"
                Icon {
                    objectName: "deleteSymbol"
                    anchors.right: parent.right
                    anchors.rightMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    name: "delete"
                    color: "white"
                }
            }
            swipe.onCompleted: historyState._removePaste(pasteId)

            onClicked: historyState.copyPaste(pasteId)
        }
    }
}
