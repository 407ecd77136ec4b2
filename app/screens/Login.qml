import QtQuick
import QtQuick.Controls as Q
import Quillory

Q.Page {
    id: login
    objectName: "loginScreen"
    header: TitleBar {
        title: "Sign Up/Login"
        showBack: true
        onBackClicked: login.Q.StackView.view.pop()
    }
}
