; Quillory's setup program: a per-user install, no administrator rights.
;   makensis -DVERSION=1.2.0 -DBUILD_NUMBER=12 -DICON=<.ico> -DLISTS=<dir> -DOUTFILE=<exe> quillory.nsi
; LISTS holds install_files.nsh and uninstall_files.nsh, written by make-setup.sh from the
; program folder, so that the uninstaller removes exactly what was installed and nothing else.
;
; Command line: /S installs (or uninstalls) silently; /STARTATLOGIN turns on the start at login
; in a silent install; the uninstaller's /PURGE also removes this computer's settings and sign-in.
; A 64-bit setup program for a 64-bit program (and Wine without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define PRODUCT "Quillory"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillory"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program's own single-instance mutex (host/win32/single_instance.cpp).
!define INSTANCE_MUTEX "Local\Quillory.SingleInstance"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillory"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.${BUILD_NUMBER}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}+${BUILD_NUMBER}"
VIAddVersionKey "FileVersion" "${VERSION}.${BUILD_NUMBER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\Quillory.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quillory"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var Purge
Var PurgeBox

; Asks a running Quillory to end and waits a little for it: files in use cannot be replaced.
!macro CloseRunning un
Function ${un}CloseRunning
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
    ${If} $0 P<> 0
        System::Call 'kernel32::CloseHandle(p r0)'
        ${IfNot} ${Silent}
            MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Quillory is running. Choose OK to end it and go on." IDOK +2
            Abort
        ${EndIf}
        ; The program ends itself on WM_CLOSE to its main window once it is asked to quit.
        FindWindow $1 "QUILLORY_MAIN_WINDOW"
        ${If} $1 <> 0
            SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
        ${EndIf}
        StrCpy $2 0
        ${Do}
            Sleep 200
            IntOp $2 $2 + 1
            System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
            ${If} $0 P= 0
                ${Break}
            ${EndIf}
            System::Call 'kernel32::CloseHandle(p r0)'
        ${LoopUntil} $2 >= 50
    ${EndIf}
FunctionEnd
!macroend
!insertmacro CloseRunning ""
!insertmacro CloseRunning "un."

Section "Quillory" SecProgram
    SectionIn RO
    Call CloseRunning
    !include "${LISTS}\install_files.nsh"
    WriteUninstaller "$INSTDIR\Uninstall Quillory.exe"

    CreateShortCut "$SMPROGRAMS\Quillory.lnk" "$INSTDIR\Quillory.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quillory.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall Quillory.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall Quillory.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The same value the program's "Start Quillory when I log in" writes.
Section /o "Start Quillory when I log in" SecStartAtLogin
    WriteRegStr HKCU "${RUN_KEY}" "Quillory" '"$INSTDIR\Quillory.exe" --hidden'
SectionEnd

Function .onInit
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/STARTATLOGIN" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecStartAtLogin} ${SF_SELECTED}
    ${EndIf}
FunctionEnd

Function un.onInit
    StrCpy $Purge 0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/PURGE" $1
    ${IfNot} ${Errors}
        StrCpy $Purge 1
    ${EndIf}
FunctionEnd

Function un.PurgePage
    !insertmacro MUI_HEADER_TEXT "Your data on this computer" "Quillory's settings and sign-in can stay for a later install."
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 36u "Your pastes stay in your account and the files you copied stay in Documents. Quillory's settings, device name and sign-in on this computer stay too, unless you remove them:"
    Pop $0
    ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove Quillory's settings and sign-in from this computer"
    Pop $PurgeBox
    ${If} $Purge = 1
        ${NSD_Check} $PurgeBox
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
    ${NSD_GetState} $PurgeBox $0
    ${If} $0 = ${BST_CHECKED}
        StrCpy $Purge 1
    ${Else}
        StrCpy $Purge 0
    ${EndIf}
FunctionEnd

Section "Uninstall"
    Call un.CloseRunning
    !include "${LISTS}\uninstall_files.nsh"
    Delete "$INSTDIR\Uninstall Quillory.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Quillory.lnk"
    ; The start at login points at the program just removed, whoever wrote it.
    DeleteRegValue HKCU "${RUN_KEY}" "Quillory"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${If} $Purge = 1
        !include "${LISTS}\purge.nsh"
    ${EndIf}
SectionEnd
