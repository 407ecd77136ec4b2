import QtQuick
import QtQuick.Controls as Q
import QtTest
import Quillory

Item {
    width: 1280
    height: 720

    LaunchScreen {
        id: root
        anchors.fill: parent
    }

    TestCase {
        name: "Launch"
        when: windowShown

        function test_welcomeScreenThenSignIn() {
            tryVerify(() => findChild(root, "welcomeScreen") !== null, 5000)
            const welcome = findChild(root, "welcomeScreen")
            compare(findChild(welcome, "titleLabel").text, "Welcome to Quillory")
            const image = findChild(welcome, "demoImage")
            compare(image.width, 400)
            compare(image.height, 400)
            tryCompare(image, "status", Image.Ready)
            const button = findChild(welcome, "signUpLoginButton")
            compare(button.label, "Sign Up/Login")
            compare(root.stack.depth, 1)
            tryCompare(root.stack, "busy", false)

            mouseClick(findChild(button, "roundButton"))
            tryCompare(root.stack, "depth", 2)
            tryVerify(() => root.stack.currentItem.objectName === "loginScreen")
            tryCompare(root.stack, "busy", false)
            const back = findChild(root.stack.currentItem, "backButton")
            verify(back.visible)
            mouseClick(back)
            tryCompare(root.stack, "depth", 1)
            compare(root.stack.currentItem.objectName, "welcomeScreen")
        }
    }
}
