import QtQuick
import QtQuick.Controls as Q
import QtQuick.Layouts
import Quillory

Q.Page {
    id: welcome
    objectName: "welcomeScreen"
    header: TitleBar { title: "Welcome to Quillory" }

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
            Q.Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.margins: 10
                text: "Easily sync your pasteboard across devices"
                font.pixelSize: 20
                horizontalAlignment: Text.AlignHCenter
            }
            Image {
                objectName: "demoImage"
                Layout.alignment: Qt.AlignHCenter
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.preferredWidth: 400
                Layout.preferredHeight: 400
                source: Module.assetUrl("assets/images/demo.jpg")
                fillMode: Image.PreserveAspectFit
            }
            RoundButton {
                objectName: "signUpLoginButton"
                Layout.alignment: Qt.AlignHCenter
                label: "Sign Up/Login"
                verticalMargin: 10
                labelSize: 20
                innerSpacing: 20
                onActivated: welcome.Q.StackView.view.push(loginComponent)
            }
        }
    }

    Component { id: loginComponent; Login {} }
}
