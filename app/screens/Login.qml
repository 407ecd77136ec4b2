import QtQuick
import QtQuick.Controls as Q
import QtQuick.Controls.Material
import QtQuick.Layouts
import Quillory

// Creating an account, signing in, and asking for a password-reset mail: one screen whose mode
// decides what it shows. The state decides; this file lays out and binds.
Q.Page {
    id: login
    objectName: "loginScreen"
    property alias loginState: loginState
    readonly property bool createMode: loginState.mode === LoginState.CreateAccount
    readonly property bool signInMode: loginState.mode === LoginState.SignIn
    readonly property bool resetMode: loginState.mode === LoginState.ResetPassword

    header: TitleBar {
        title: "Sign Up/Login"
        showBack: true
        onBackClicked: login.Q.StackView.view.pop()
    }

    LoginState {
        id: loginState
        objectName: "loginState"
        // A verified sign-in leaves no way back: the tab frame becomes the only screen. It is
        // made from its file, not from a component of this screen, which is destroyed with it.
        onSignedIn: login.Q.StackView.view.replace(null, Qt.resolvedUrl("MainTabView.qml"))
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight + 2 * column.topPadding, height)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Q.ScrollBar.vertical: Q.ScrollBar {}

        ColumnLayout {
            id: column
            readonly property real topPadding: 16
            width: Math.min(scroller.width - 32, 400)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(topPadding, (scroller.height - implicitHeight) / 2)
            spacing: 8

            Q.Label {
                objectName: "modeTitle"
                Layout.alignment: Qt.AlignHCenter
                text: loginState.modeTitle
                font.pixelSize: 20
                color: "black"
            }
            Q.Label {
                objectName: "resetNote"
                Layout.fillWidth: true
                visible: login.resetMode
                text: "Note: Setting new Pw clears old pastes and other login sessions"
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: "black"
            }
            Q.Button {
                objectName: "switchLink"
                Material.foreground: Theme.accent
                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: loginState.switchPrompt
                font.capitalization: Font.MixedCase
                onClicked: loginState.switchMode()
            }
            Q.Button {
                objectName: "resetPasswordLink"
                Material.foreground: Theme.accent
                Layout.alignment: Qt.AlignHCenter
                visible: login.signInMode
                flat: true
                text: "Reset Password"
                font.capitalization: Font.MixedCase
                onClicked: loginState.showResetPassword()
            }
            OutlinedTextField {
                objectName: "emailInput"
                Layout.fillWidth: true
                Layout.topMargin: 8
                label: "Email"
                autofillHint: "username"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                text: loginState.email
                onTextChanged: loginState.email = text
                // Enter in the last input of the form does what the button does.
                onAccepted: if (login.resetMode) loginState.act()
            }
            LoginPassword {
                objectName: "passwordInput"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: !login.resetMode
                label: "Password"
                autofillHint: login.createMode ? "newPassword" : "password"
                text: loginState.password
                onTextChanged: loginState.password = text
                onAccepted: if (login.signInMode) loginState.act()
            }
            LoginPassword {
                objectName: "confirmInput"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: login.createMode
                label: "Confirm Password"
                autofillHint: "newPassword"
                text: loginState.confirmation
                onTextChanged: loginState.confirmation = text
                onAccepted: loginState.act()
            }
            RoundButton {
                objectName: "actionButton"
                Layout.alignment: Qt.AlignHCenter
                label: loginState.actionLabel
                verticalMargin: 20
                labelSize: 20
                // A long press acts as a press.
                onActivated: loginState.act()
            }
        }
    }
}
