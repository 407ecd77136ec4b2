; What the program keeps on this computer, removed when the uninstaller is asked to:
; its preferences and device identity (%LOCALAPPDATA%\Quillory) and the sign-in and keys it keeps
; in the credential store.
RMDir /r "$LOCALAPPDATA\Quillory"
!include "${LISTS}\credentials.nsh"
