import QtQuick
import QtQuick.Controls as Q
import QtQuick.Layouts
import QtQuick.Shapes
import Quillory

// The account: e-mail, the delete-when-full switch, the storage ring, the plan and the account
// actions, with the credits and the version at the end.
Q.Page {
    id: page
    objectName: "settingsScreen"
    property alias settingsState: settingsState
    // The application frame whose current screen the tab frame is; the welcome screen replaces
    // it on log-out. Handed in by the tab frame.
    property Item applicationFrame: null
    header: TitleBar { title: "Settings" }

    SettingsState {
        id: settingsState
        objectName: "settingsState"
        onLoggedOut: page.showWelcome()
        onDeleteAllPastesAsked: (question, detail) => {
            deleteAllDialog.question = question
            deleteAllDialog.detail = detail
            deleteAllDialog.open()
        }
    }

    ConfirmDialog {
        id: deleteAllDialog
        objectName: "deleteAllDialog"
        onConfirmed: settingsState.deleteAllPastes()
    }

    function showWelcome() {
        if (!applicationFrame) {
            console.warn("Log out: no application frame above the settings page")
            return
        }
        // By address, so that the welcome screen is built in the frame's context and does not
        // depend on this page, which goes away with the tab frame.
        applicationFrame.replace(null, Qt.resolvedUrl("Welcome.qml"))
    }

    component Heading: Q.Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        font.pixelSize: 20
        font.bold: true
        color: "black"
    }
    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        implicitHeight: 1
        color: "#BDBDBD"
    }
    // A global shortcut: what it does, its keys (pressed to record new ones) and, below, why it
    // does not work when it does not.
    component ShortcutRow: ColumnLayout {
        id: shortcutRow
        property string shortcutId
        property string label
        property string keys
        property string problem
        property bool recording: false
        onRecordingChanged: settingsState.desktop.holdKeyboard(recording, Window.window)
        Layout.alignment: Qt.AlignHCenter
        spacing: 2
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Q.Label { text: shortcutRow.label; color: "black" }
            Q.Button {
                objectName: shortcutRow.shortcutId + "KeysButton"
                text: shortcutRow.recording ? "Press the new keys" : shortcutRow.keys
                // Keys as they are written, not in the style's capitals.
                font.capitalization: Font.MixedCase
                focusPolicy: Qt.StrongFocus
                onClicked: { shortcutRow.recording = true; forceActiveFocus() }
                // Recording ends when the focus goes to another item, or to another program.
                // Not while the window passes the focus on: a window manager gives it to the
                // top-level window first, which hands it to the view drawing this page, and the
                // button has it back then.
                onActiveFocusChanged: {
                    if (!activeFocus && Window.activeFocusItem !== null)
                        shortcutRow.recording = false
                }
                Connections {
                    target: Qt.application
                    function onStateChanged() {
                        if (Qt.application.state !== Qt.ApplicationActive)
                            shortcutRow.recording = false
                    }
                }
                Keys.onPressed: (event) => {
                    if (!shortcutRow.recording)
                        return
                    event.accepted = true
                    if (event.key === Qt.Key_Escape) {
                        shortcutRow.recording = false
                        return
                    }
                    const keys = settingsState.desktop.keysOf(event.key, event.modifiers)
                    if (keys === "")
                        return
                    shortcutRow.recording = false
                    settingsState.desktop.setShortcut(shortcutRow.shortcutId, keys)
                }
            }
        }
        Q.Label {
            objectName: shortcutRow.shortcutId + "Problem"
            Layout.alignment: Qt.AlignHCenter
            visible: shortcutRow.problem !== ""
            text: shortcutRow.problem
            font.pixelSize: 12
            color: "#C62828"
        }
    }
    component OptionButton: RoundButton {
        Layout.alignment: Qt.AlignHCenter
        verticalMargin: 20
        labelSize: 15
        innerSpacing: 20
    }

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Q.ScrollBar.vertical: Q.ScrollBar {}

        ColumnLayout {
            id: column
            width: scroller.width
            spacing: 0

            Heading { objectName: "configurationHeading"; text: "Configration" }
            Q.Label {
                objectName: "emailLabel"
                Layout.alignment: Qt.AlignHCenter
                text: settingsState.userEmail
                font.pixelSize: 18
                font.weight: Font.Light
                color: "black"
            }
            RowLayout {
                objectName: "deleteWhenFullRow"
                Layout.alignment: Qt.AlignHCenter
                Q.Switch {
                    objectName: "deleteWhenFullSwitch"
                    checked: settingsState.autoDeleteWhenFull
                    onToggled: settingsState.setAutoDeleteWhenFull(checked)
                }
                Q.Label { text: "Delete Old Paste When Full"; color: "black" }
            }
            // On for the account: this computer sends what is copied and takes in what the
            // account's other computers send, unless sync is paused here (the tray's menu).
            RowLayout {
                objectName: "autoPasteRow"
                Layout.alignment: Qt.AlignHCenter
                Q.Switch {
                    objectName: "autoPasteSwitch"
                    checked: settingsState.autoPaste
                    onToggled: settingsState.setAutoPaste(checked)
                }
                Q.Label { text: "Auto Paste (Beta)"; color: "black" }
            }
            Q.Label {
                objectName: "autoPasteFrontNote"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width - 32
                visible: settingsState.desktop.syncNeedsFront
                text: "Sending by itself needs the window in front on this desktop"
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12
                color: "#8A000000"
            }
            Q.Label {
                objectName: "syncPausedNote"
                Layout.alignment: Qt.AlignHCenter
                visible: settingsState.autoPaste && settingsState.desktop.syncPaused
                text: "Sync is paused on this computer"
                font.pixelSize: 12
                color: "#8A000000"
            }
            // This computer's name, under which its pastes show on the others.
            RowLayout {
                objectName: "deviceNameRow"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                Q.Label { text: "Device name:"; color: "black" }
                Q.TextField {
                    id: deviceNameField
                    objectName: "deviceNameField"
                    Layout.preferredWidth: 200
                    text: settingsState.desktop.deviceName
                    maximumLength: 64
                    selectByMouse: true
                    onEditingFinished: {
                        if (!settingsState.desktop.setDeviceName(text))
                            text = settingsState.desktop.deviceName
                    }
                }
            }
            Divider {}
            Heading { text: "Storage available:" }
            // Figures that are not known are not drawn as numbers: the reason stands instead.
            Q.Label {
                objectName: "storageFailureLabel"
                Layout.alignment: Qt.AlignHCenter
                visible: settingsState.figuresFailure !== ""
                text: settingsState.figuresFailure
                color: "#C62828"
            }
            Item {
                id: ring
                objectName: "storageRing"
                visible: settingsState.figuresFailure === ""
                Layout.alignment: Qt.AlignHCenter
                readonly property real radius: 60
                readonly property real lineWidth: 5
                readonly property real fill: settingsState.ringFill
                readonly property color color: settingsState.ringColor
                implicitWidth: 2 * radius
                implicitHeight: 2 * radius

                Shape {
                    anchors.fill: parent
                    antialiasing: true
                    layer.enabled: true
                    layer.samples: 4
                    ShapePath {
                        objectName: "ringTrack"
                        fillColor: "transparent"
                        strokeColor: "#E0E0E0"
                        strokeWidth: ring.lineWidth
                        capStyle: ShapePath.FlatCap
                        PathAngleArc {
                            centerX: ring.radius
                            centerY: ring.radius
                            radiusX: ring.radius - ring.lineWidth / 2
                            radiusY: ring.radius - ring.lineWidth / 2
                            startAngle: 0
                            sweepAngle: 360
                        }
                    }
                    ShapePath {
                        objectName: "ringFill"
                        fillColor: "transparent"
                        strokeColor: ring.fill > 0 ? ring.color : "transparent"
                        strokeWidth: ring.lineWidth
                        capStyle: ShapePath.FlatCap
                        PathAngleArc {
                            centerX: ring.radius
                            centerY: ring.radius
                            radiusX: ring.radius - ring.lineWidth / 2
                            radiusY: ring.radius - ring.lineWidth / 2
                            startAngle: -90
                            sweepAngle: 360 * ring.fill
                        }
                    }
                }
                Q.Label {
                    objectName: "storageLeftLabel"
                    anchors.centerIn: parent
                    text: settingsState.storageLeftText
                    color: "black"
                }
            }
            Divider {}
            Heading { text: "Plan Details" }
            Q.Label {
                objectName: "planFailureLabel"
                Layout.alignment: Qt.AlignHCenter
                visible: settingsState.figuresFailure !== ""
                text: settingsState.figuresFailure
                font.pixelSize: 12
                color: "#C62828"
            }
            Q.Label {
                objectName: "planStorageLabel"
                visible: settingsState.figuresFailure === ""
                Layout.alignment: Qt.AlignHCenter
                text: "Plan Storage: " + settingsState.planStorageText
                font.pixelSize: 12
                color: "black"
            }
            Q.Label {
                objectName: "pasteLimitLabel"
                visible: settingsState.figuresFailure === ""
                Layout.alignment: Qt.AlignHCenter
                text: "Paste Limit: " + settingsState.pasteLimitText
                font.pixelSize: 12
                color: "black"
            }
            Divider {}
            Heading { text: "Options" }
            OptionButton {
                objectName: "deleteAllPastesButton"
                label: "Delete All Pastes"
                onActivated: settingsState.askToDeleteAllPastes()
            }
            OptionButton {
                objectName: "logOutButton"
                label: "Log Out"
                onActivated: settingsState.logOut()
            }
            OptionButton {
                objectName: "requestAccountDeletionButton"
                label: "Request Account Deletion"
                onActivated: settingsState.requestAccountDeletion()
            }
            OptionButton {
                objectName: "privacyPolicyButton"
                label: "View Privacy Policy"
                onActivated: settingsState.viewPrivacyPolicy()
            }
            OptionButton {
                objectName: "eulaButton"
                label: "View EULA"
                onActivated: settingsState.viewEula()
            }
            Divider {}
            Heading { text: "Desktop" }
            RowLayout {
                objectName: "startAtLoginRow"
                Layout.alignment: Qt.AlignHCenter
                Q.Switch {
                    objectName: "startAtLoginSwitch"
                    checked: settingsState.desktop.startAtLogin
                    onToggled: settingsState.desktop.setStartAtLogin(checked)
                }
                Q.Label { text: "Start Quillory when I log in"; color: "black" }
            }
            RowLayout {
                objectName: "keepRunningRow"
                Layout.alignment: Qt.AlignHCenter
                // Without a tray a hidden window could not be brought back.
                enabled: settingsState.desktop.trayAvailable
                Q.Switch {
                    objectName: "keepRunningSwitch"
                    checked: settingsState.desktop.keepRunningInTray
                             && settingsState.desktop.trayAvailable
                    onToggled: settingsState.desktop.setKeepRunningInTray(checked)
                }
                Q.Label { text: "Keep running in the tray"; color: enabled ? "black" : "#8A000000" }
            }
            Q.Label {
                objectName: "noTrayNote"
                Layout.alignment: Qt.AlignHCenter
                visible: !settingsState.desktop.trayAvailable
                text: "This desktop has no tray: closing the window ends Quillory"
                font.pixelSize: 12
                color: "#8A000000"
            }
            RowLayout {
                objectName: "notificationsRow"
                Layout.alignment: Qt.AlignHCenter
                Q.Switch {
                    objectName: "notificationsSwitch"
                    checked: settingsState.desktop.notificationsEnabled
                    onToggled: settingsState.desktop.setNotificationsEnabled(checked)
                }
                Q.Label { text: "Show notifications"; color: "black" }
            }
            ShortcutRow {
                objectName: "sendShortcutRow"
                shortcutId: "sendClipboard"
                label: "Send clipboard:"
                keys: settingsState.desktop.sendShortcut
                problem: settingsState.desktop.sendShortcutProblem
            }
            ShortcutRow {
                objectName: "fetchShortcutRow"
                Layout.topMargin: 8
                shortcutId: "fetchPaste"
                label: "Fetch newest paste:"
                keys: settingsState.desktop.fetchShortcut
                problem: settingsState.desktop.fetchShortcutProblem
            }
            Divider {}
            Q.Label {
                objectName: "creditsLabel"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                text: "Made by the Quillory team"
                font.pixelSize: 10
                font.bold: true
                color: "black"
            }
            Q.Label {
                objectName: "versionLabel"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 16
                text: settingsState.version
                font.pixelSize: 10
                font.bold: true
                color: "black"
            }
        }
    }
}
