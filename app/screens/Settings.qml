import QtQuick
import QtQuick.Controls as Q
import Quillory

Q.Page {
    objectName: "settingsScreen"
    header: TitleBar { title: "Settings" }
}
