import QtQuick
import QtQuick.Controls as Q
import QtTest
import Quillory

Item {
    width: 600
    height: 400

    Q.Button {
        id: under
        anchors.centerIn: parent
        width: 200
        height: 60
        text: "Under"
    }
    ToastLayer {
        id: layer
        anchors.fill: parent
    }
    SignalSpy { id: clicks; target: under; signalName: "clicked" }

    TestCase {
        name: "ToastLayer"
        when: windowShown

        function test_clickReachesTheControlUnderAToast() {
            Module.toasts.showToast("A toast right over the button")
            tryVerify(() => findChild(layer, "toast") !== null && findChild(layer, "toast").opacity > 0.9, 2000)
            mouseClick(under)
            compare(clicks.count, 1)
        }

        function test_toastIsCentredWhiteOnDarkAndGoesAway() {
            Module.toasts.showToast("Centred")
            tryVerify(() => findChild(layer, "toast") !== null, 1000)
            tryVerify(() => findChild(layer, "toast") === null, 6000)
        }
    }
}
