import QtQuick
import QtQuick.Controls as Q
import QtQuick.Layouts
import Quillory

// The signed-in user's frame: the home, recent pastes and settings pages in a horizontal pager
// above a tab bar. A page exists only while it is in view (or sliding into it): coming back to a
// tab builds its page, and its state, anew.
Item {
    id: frame
    objectName: "mainTabView"
    readonly property alias currentIndex: pager.currentIndex
    // The application frame this tab frame is the current screen of.
    // Typed as Item: a StackView type named here can differ from the one the style builds.
    readonly property Item applicationFrame: Q.StackView.view

    Q.SwipeView {
        id: pager
        objectName: "tabPager"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: tabBar.top
        clip: true

        // Whether any part of page `index` is inside the pager's viewport right now.
        function inView(index) {
            const view = pager.contentItem
            const pageStart = index * (pager.width + pager.spacing)
            return pageStart < view.contentX + pager.width - 0.5
                    && pageStart + pager.width > view.contentX + 0.5
        }

        Loader {
            objectName: "homePage"
            active: pager.inView(0) || Q.SwipeView.isCurrentItem
            sourceComponent: Home {}
        }
        Loader {
            objectName: "recentPage"
            active: pager.inView(1) || Q.SwipeView.isCurrentItem
            sourceComponent: History {}
        }
        Loader {
            objectName: "settingsPage"
            active: pager.inView(2) || Q.SwipeView.isCurrentItem
            sourceComponent: Settings { applicationFrame: frame.applicationFrame }
        }
    }

    Rectangle {
        id: tabBar
        objectName: "tabBar"
        property int currentIndex: pager.currentIndex
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 64
        // A flat strip: no shadow.
        color: Theme.tabBar

        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: [
                    { name: "homeTab", label: "Home", icon: "home" },
                    { name: "recentTab", label: "Recent", icon: "history" },
                    { name: "settingsTab", label: "Settings", icon: "settings" }
                ]
                delegate: Item {
                    id: tab
                    required property var modelData
                    required property int index
                    readonly property bool selected: tabBar.currentIndex === index
                    objectName: modelData.name
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1

                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Icon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: tab.modelData.icon
                            color: tab.selected ? "black" : "#99000000"
                        }
                        Text {
                            objectName: "tabLabel"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tab.modelData.label
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            color: tab.selected ? "black" : "#99000000"
                        }
                    }
                    TapHandler {
                        onTapped: {
                            // A swipe still settling would otherwise snap back over the tap.
                            pager.contentItem.cancelFlick()
                            pager.setCurrentIndex(tab.index)
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "tabIndicator"
            width: tabBar.width / 3
            height: 2
            anchors.bottom: parent.bottom
            color: Theme.tabIndicator
            // Follows the pager while a swipe is under way, then rests under the selected tab.
            x: pager.width > 0 ? pager.contentItem.contentX / (pager.width + pager.spacing) * width
                               : 0
        }
    }
}
