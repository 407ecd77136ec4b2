import QtQuick
import QtQuick.Controls as Q
import Quillory

Q.Page {
    objectName: "historyScreen"
    header: TitleBar { title: "Recent Pastes (20/20)" }
}
