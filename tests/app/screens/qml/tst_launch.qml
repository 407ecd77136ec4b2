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

    Component {
        id: rootComponent
        LaunchScreen { anchors.fill: parent }
    }

    Component {
        id: frameComponent
        ApplicationFrame { anchors.fill: parent }
    }

    LaunchScreenState { id: launchedEarly }

    TestCase {
        name: "Launch"
        when: windowShown

        // The root is a plain page when it is made (the first frame draws no controls); the frame
        // follows on a later turn and shows the launch's screen.
        function test_theFrameLoadsAfterTheRoot() {
            const made = createTemporaryObject(rootComponent, parent)
            compare(findChild(made, "applicationFrame"), null)
            compare(made.stack, null)
            tryVerify(() => made.stack !== null, 5000)
            tryVerify(() => made.stack.currentItem
                      && made.stack.currentItem.objectName === "welcomeScreen", 5000)
        }

        // A launch that ended before the frame loaded still shows its screen.
        function test_aFrameMadeAfterTheLaunchShowsItsScreen() {
            launchedEarly.build()
            tryVerify(() => launchedEarly.launched, 5000)
            const frame = createTemporaryObject(frameComponent, parent,
                                                { launchState: launchedEarly })
            tryVerify(() => frame.stack.currentItem.objectName === "welcomeScreen", 5000)
            compare(frame.stack.depth, 1)
        }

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
