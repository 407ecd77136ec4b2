import QtQuick
import QtQuick.Controls as Q
import Quillory

// A password input: obscured until the eye at its end is tapped, and again at the next tap.
OutlinedTextField {
    id: input
    readonly property bool hidden: passwordState.hidden

    LoginPasswordState { id: passwordState }

    echoMode: passwordState.hidden ? TextInput.Password : TextInput.Normal
    passwordCharacter: "•"
    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                      | Qt.ImhNoAutoUppercase
    rightPadding: 12 + 24 + 12

    Item {
        objectName: "eyeButton"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        Icon {
            objectName: "eyeIcon"
            anchors.centerIn: parent
            name: passwordState.hidden ? "visibility_outlined" : "visibility"
            color: "#8A000000"
        }
        TapHandler { onTapped: passwordState.toggle() }
    }
}
