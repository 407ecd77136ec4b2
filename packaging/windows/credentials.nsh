; What the program keeps in the credential store (app/cloud/key_stores_win32.cpp): the user's
; generic credentials named "Quillory/<name>", and "Quillory/<name>#<n>" for the parts of a long
; value. Every one of them is removed.
System::Call 'advapi32::CredEnumerateW(w "Quillory/*", i 0, *i .r1, *p .r2) i .r0'
${If} $0 <> 0
    StrCpy $3 0
    ${DoWhile} $3 < $1
        ; The array holds pointers to CREDENTIALW: Flags, Type, then TargetName.
        IntOp $4 $3 * 8
        IntPtrOp $5 $2 + $4
        System::Call '*$5(p .r6)'
        System::Call '*$6(i .r7, i .r8, p .r9)'
        System::Call 'advapi32::CredDeleteW(p r9, i r8, i 0) i .r0'
        IntOp $3 $3 + 1
    ${Loop}
    System::Call 'advapi32::CredFree(p r2)'
${EndIf}
