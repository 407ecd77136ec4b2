; The program's generic credentials (app/cloud/key_stores_win32.cpp): the sign-in session, the key
; source and the file key, each as Quillory/<name> and, when longer than one credential holds, its
; further parts Quillory/<name>#1, #2 and so on.
!macro DeleteQuilloryCredential NAME
    System::Call 'advapi32::CredDeleteW(w "Quillory/${NAME}", i 1, i 0) i .r0'
    StrCpy $1 1
    ${Do}
        System::Call 'advapi32::CredDeleteW(w "Quillory/${NAME}#$1", i 1, i 0) i .r0'
        ${If} $0 = 0
            ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
    ${LoopUntil} $1 > 64
!macroend
!insertmacro DeleteQuilloryCredential "session"
!insertmacro DeleteQuilloryCredential "cryptorKey"
!insertmacro DeleteQuilloryCredential "fileKey"
