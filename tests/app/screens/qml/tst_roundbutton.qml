import QtQuick
import QtTest
import Quillory

Item {
    width: 400
    height: 300

    RoundButton {
        id: plain
        label: "Plain"
        anchors.centerIn: parent
    }
    RoundButton {
        id: spaced
        label: "Spaced"
        innerSpacing: 20
        verticalMargin: 30
        labelSize: 40
        icon: "copy"
    }

    SignalSpy { id: spy; target: plain; signalName: "activated" }

    TestCase {
        name: "RoundButton"
        when: windowShown

        function init() { spy.clear() }

        function test_pressGivesFalse() {
            mouseClick(plain)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], false)
        }

        function test_longPressGivesTrueOnce() {
            mousePress(plain)
            tryCompare(spy, "count", 1, 3000)
            mouseRelease(plain)
            wait(50)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], true)
        }

        function test_defaultInnerSpacingIsTen() {
            const button = findChild(plain, "roundButton")
            compare(button.leftPadding, 10)
            compare(button.topPadding, 10)
            compare(button.rightPadding, 10)
            compare(button.bottomPadding, 10)
            const other = findChild(spaced, "roundButton")
            compare(other.topPadding, 20)
            // The outer margin is above and below only.
            compare(spaced.implicitHeight, other.implicitHeight + 60)
            compare(other.y, 30)
        }

        function test_stadiumInTheAccentColour() {
            const button = findChild(plain, "roundButton")
            compare(button.background.radius, button.background.height / 2)
            compare(button.background.color, Theme.accent)
            verify(Qt.colorEqual(Theme.accent, "#EF5350"))
        }
    }
}
