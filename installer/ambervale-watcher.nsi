; Per-user installer for Ambervale Watcher (no administrator rights).
;
;   makensis -DVERSION=0.1.4 -DBINDIR=path/with/the/two/exe [-DOUTFILE=...] installer/ambervale-watcher.nsi
;
; Pages: WoW folder, coupling code (runs `ambervale-watcher.exe couple` and
; shows its output; the player may correct the code and try again), start at
; logon, files, finish (starts the background program).
;
; Silent mode (/S) takes the same answers as options:
;   /WOWROOT=<dir>   WoW folder (must hold WTF\Account); default: the usual install folder
;   /CODE=<code>     one-time coupling code (not needed when the device is already coupled)
;   /SERVER=<url>    service URL (for tests)
;   /NOAUTOSTART     no start at logon
;   /LOG=<file>      log file (default %TEMP%\AmbervaleWatcher-Setup.log, UTF-16)
; A failure ends with exit code 2 and the German message in the log, and
; installs nothing.
;
; Uninstaller: removes program files, shortcuts, the logon entry and the
; uninstall entry; the player's data in %LOCALAPPDATA%\Ambervale\watcher stays
; unless /REMOVEDATA is given (silent) or the box is ticked.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is missing: makensis -DVERSION=x.y.z -DBINDIR=dir"
!endif
!ifndef BINDIR
  !error "BINDIR is missing: the folder with ambervale-watcher.exe and ambervale-watcher-bg.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "AmbervaleWatcher-Setup-${VERSION}.exe"
!endif

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Ambervale Watcher"
!define PUBLISHER "Ambervale"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AmbervaleWatcher"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "AmbervaleWatcher"
!define DATADIR "$LOCALAPPDATA\Ambervale\watcher"
!define CONSOLE_EXE "ambervale-watcher.exe"
!define BG_EXE "ambervale-watcher-bg.exe"
!define SMDIR "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1031 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1031 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "${PUBLISHER}"

Var WowRoot
Var Code
Var Server
Var Autostart
Var Coupled
Var LogFile
Var RemoveData
Var Output
Var WasRunning
; page controls
Var CtlWow
Var CtlCode
Var CtlOutput
Var CtlAutostart
Var CtlRemoveData

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
Page custom WowPageShow WowPageLeave
Page custom CodePageShow CodePageLeave
Page custom AutostartPageShow AutostartPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Ambervale Watcher jetzt im Hintergrund starten"
!define MUI_FINISHPAGE_RUN_FUNCTION StartBackground
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageShow un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "German"

; ---------------------------------------------------------------------------
; Shared helpers

!define TrimQuotesAndBlanks "!insertmacro TrimQuotesAndBlanks"
!macro TrimQuotesAndBlanks var
  Push ${var}
  Call TrimQuotesAndBlanks
  Pop ${var}
!macroend

; The value of option NAME= in the command line $R0 (case-insensitive): the
; text after it up to the next " /" or the end, without surrounding quotes and
; blanks; empty when the option is missing. Unlike GetOptions, values may hold
; "/" (URLs, Z:/ paths).
!macro GetValueOption name out
  Push `${name}`
  Call GetValueOption
  Pop ${out}
!macroend

Function GetValueOption
  Exch $0
  Push $1
  Push $2
  ClearErrors
  ${WordFind} "$R0" "$0" "E+1}" $1
  ${If} ${Errors}
    StrCpy $1 ""
  ${Else}
    ClearErrors
    ${WordFind} "$1" " /" "E+1{" $2
    ${IfNot} ${Errors}
      StrCpy $1 $2
    ${EndIf}
    ${TrimQuotesAndBlanks} $1
  ${EndIf}
  StrCpy $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function TrimQuotesAndBlanks
  Exch $0
  Push $1
  ${Do}
    StrCpy $1 $0 1
    ${If} $1 == '"'
    ${OrIf} $1 == " "
      StrCpy $0 $0 "" 1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == '"'
    ${OrIf} $1 == " "
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $1
  Exch $0
FunctionEnd

; Appends one line to the log file (UTF-16 with byte order mark).
!macro LogLine text
  Push `${text}`
  Call LogLine
!macroend

Function LogLine
  Exch $0
  Push $1
  ${If} $LogFile != ""
    ClearErrors
    FileOpen $1 $LogFile a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWriteUTF16LE /BOM $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; nsExec decodes a program's output in the ANSI code page; the program writes
; UTF-8. Turns the text in $0 back into its bytes and decodes them as UTF-8.
Function FixUTF8
  Push $1
  Push $2
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
  ${If} $1 > 0
    System::Alloc $1
    Pop $2
    System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r0, i -1, p r2, i r1, p 0, p 0) i .r1'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r2, i -1, w .r0, i ${NSIS_MAX_STRLEN})'
    System::Free $2
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; The usual WoW folders; the first that holds WTF\Account, else the first
; that exists, else empty.
Function FindWowRoot
  Push $0
  Push $1
  Push $2
  StrCpy $1 ""
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Blizzard Entertainment\World of Warcraft" "InstallPath"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\WTF\Account\*.*"
    StrCpy $WowRoot $0
    Goto done
  ${EndIf}
  ${For} $0 1 6
    ${Select} $0
      ${Case} 1
        StrCpy $2 "$PROGRAMFILES32\World of Warcraft\_retail_"
      ${Case} 2
        StrCpy $2 "$PROGRAMFILES64\World of Warcraft\_retail_"
      ${Case} 3
        StrCpy $2 "C:\World of Warcraft\_retail_"
      ${Case} 4
        StrCpy $2 "$PROGRAMFILES32\World of Warcraft\_classic_"
      ${Case} 5
        StrCpy $2 "$PROGRAMFILES32\World of Warcraft"
      ${Case} 6
        StrCpy $2 "$PROGRAMFILES64\World of Warcraft"
    ${EndSelect}
    ${If} ${FileExists} "$2\WTF\Account\*.*"
      StrCpy $WowRoot $2
      Goto done
    ${EndIf}
    ${If} $1 == ""
    ${AndIf} ${FileExists} "$2\*.*"
      StrCpy $1 $2
    ${EndIf}
  ${Next}
  StrCpy $WowRoot $1
done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Sets $0 to an error text when $WowRoot is not a WoW folder, else to "".
Function CheckWowRoot
  ${If} $WowRoot == ""
    StrCpy $0 "Bitte den WoW-Ordner angeben."
  ${ElseIfNot} ${FileExists} "$WowRoot\WTF\Account\*.*"
    StrCpy $0 "Im Ordner $\"$WowRoot$\" fehlt WTF\Account. Bitte den WoW-Ordner wählen, in dem WTF\Account liegt (z. B. ...\World of Warcraft\_retail_)."
  ${Else}
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

; Runs `couple` with the program unpacked into the plug-ins folder. Sets $0 to
; its exit code and $Output to its German output.
Function RunCouple
  InitPluginsDir
  SetOutPath $PLUGINSDIR
  File "${BINDIR}\${CONSOLE_EXE}"
  StrCpy $1 '"$PLUGINSDIR\${CONSOLE_EXE}" couple --code "$Code" --wow-root "$WowRoot"'
  ${If} $Server != ""
    StrCpy $1 '$1 --server "$Server"'
  ${EndIf}
  !insertmacro LogLine "couple: --code $Code --wow-root $WowRoot"
  nsExec::ExecToStack $1
  Pop $1
  Pop $0
  Call FixUTF8
  StrCpy $Output $0
  StrCpy $0 $1
  ${If} $0 == "error"
  ${OrIf} $0 == "timeout"
    StrCpy $Output "Das Programm ${CONSOLE_EXE} konnte nicht gestartet werden."
    StrCpy $0 1
  ${EndIf}
  !insertmacro LogLine "$Output"
  !insertmacro LogLine "couple: Exit-Code $0"
  SetOutPath $TEMP
FunctionEnd

; Ends a running watcher so that its files can be replaced or removed. It is
; asked first, through its named stop event, and given up to 15 s to stop in
; order (log closed, lock released: the single-instance mutex is gone); only
; a watcher that does not stop, or a version without the stop event, is
; terminated (its files are written atomically). $WasRunning tells whether
; one was running.
!macro StopBackground un
Function ${un}StopBackground
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $WasRunning 0
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\AmbervaleWatcherStop") p .r1'
  ${If} $1 P<> 0
    StrCpy $WasRunning 1
    System::Call 'kernel32::SetEvent(p r1)'
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $2 0
    wait:
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\AmbervaleWatcher") p .r3'
      ${If} $3 P= 0
!if "${un}" == ""
        !insertmacro LogLine "laufender Watcher beendet"
!endif
        Goto stopped
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r3)'
      Sleep 200
      IntOp $2 $2 + 1
      IntCmp $2 75 0 wait 0
!if "${un}" == ""
    !insertmacro LogLine "Watcher reagiert nicht, wird abgebrochen"
!endif
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${BG_EXE}'
  Pop $0
  ${If} $0 == 0
    StrCpy $WasRunning 1
    Sleep 1000
  ${EndIf}
  stopped:
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro StopBackground ""
!insertmacro StopBackground "un."

Function StartBackground
  Exec '"$INSTDIR\${BG_EXE}" run'
FunctionEnd

; ---------------------------------------------------------------------------
; Installer

Function .onInit
  SetShellVarContext current
  StrCpy $Autostart 1
  StrCpy $Coupled 0
  ${GetParameters} $R0
  !insertmacro GetValueOption "/LOG=" $LogFile
  ${If} $LogFile == ""
    StrCpy $LogFile "$TEMP\AmbervaleWatcher-Setup.log"
  ${EndIf}
  !insertmacro GetValueOption "/CODE=" $Code
  !insertmacro GetValueOption "/WOWROOT=" $WowRoot
  !insertmacro GetValueOption "/SERVER=" $Server
  ClearErrors
  ${GetOptions} $R0 "/NOAUTOSTART" $R1
  ${IfNot} ${Errors}
    StrCpy $Autostart 0
  ${EndIf}
  ${If} $WowRoot == ""
    Call FindWowRoot
  ${EndIf}
  ; An existing device key means an earlier installation coupled this device:
  ; an upgrade keeps it (and config, state and log) and asks nothing again.
  ${If} ${FileExists} "${DATADIR}\device.key"
    StrCpy $Coupled 1
  ${EndIf}
  !insertmacro LogLine "${PRODUCT} Setup ${VERSION}"

  ${If} ${Silent}
    ${If} $Coupled == 0
      Call CheckWowRoot
      ${If} $0 != ""
        !insertmacro LogLine "FEHLER: $0"
        SetErrorLevel 2
        Quit
      ${EndIf}
      ${If} $Code == ""
        !insertmacro LogLine "FEHLER: Kein Kopplungscode angegeben (/CODE=...)."
        SetErrorLevel 2
        Quit
      ${EndIf}
      Call RunCouple
      ${If} $0 != 0
        !insertmacro LogLine "FEHLER: Kopplung fehlgeschlagen, nichts installiert."
        SetErrorLevel 2
        Quit
      ${EndIf}
      StrCpy $Coupled 1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function WowPageShow
  ${If} $Coupled == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "WoW-Ordner" "Wo ist World of Warcraft installiert?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "Wähle den Ordner, in dem der Unterordner WTF\Account liegt (meist ...\World of Warcraft\_retail_). Dort findet der Watcher die Datei AmberVale.lua jedes Accounts."
  Pop $0
  ${NSD_CreateDirRequest} 0 42u 80% 13u "$WowRoot"
  Pop $CtlWow
  ${NSD_CreateBrowseButton} 82% 41u 18% 15u "Durchsuchen..."
  Pop $0
  ${NSD_OnClick} $0 WowBrowse
  nsDialogs::Show
FunctionEnd

Function WowBrowse
  ${NSD_GetText} $CtlWow $0
  nsDialogs::SelectFolderDialog "WoW-Ordner wählen" $0
  Pop $0
  ${If} $0 != "error"
    ${NSD_SetText} $CtlWow $0
  ${EndIf}
FunctionEnd

Function WowPageLeave
  ${NSD_GetText} $CtlWow $WowRoot
  Call CheckWowRoot
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $0
    Abort
  ${EndIf}
FunctionEnd

Function CodePageShow
  ${If} $Coupled == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Kopplung" "Dieses Gerät mit deinem Ambervale-Konto koppeln"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Erzeuge auf deiner Ambervale-Konto-Seite einen Kopplungscode (10 Minuten gültig, nur einmal verwendbar) und trage ihn hier ein. Mit $\"Weiter$\" wird das Gerät gekoppelt."
  Pop $0
  ${NSD_CreateText} 0 28u 60% 13u "$Code"
  Pop $CtlCode
  nsDialogs::CreateControl EDIT ${DEFAULT_STYLES}|${WS_TABSTOP}|${WS_VSCROLL}|${ES_MULTILINE}|${ES_READONLY}|${ES_AUTOVSCROLL} ${WS_EX_CLIENTEDGE} 0 46u 100% 90u "$Output"
  Pop $CtlOutput
  nsDialogs::Show
FunctionEnd

Function CodePageLeave
  ${NSD_GetText} $CtlCode $Code
  ${If} $Code == ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "Bitte den Kopplungscode eingeben."
    Abort
  ${EndIf}
  ${NSD_SetText} $CtlOutput "Kopple ..."
  Call RunCouple
  ${NSD_SetText} $CtlOutput $Output
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "Die Kopplung ist fehlgeschlagen. Bitte den Code prüfen oder auf der Konto-Seite einen neuen erzeugen und erneut auf $\"Weiter$\" klicken."
    Abort
  ${EndIf}
  StrCpy $Coupled 1
  MessageBox MB_ICONINFORMATION|MB_OK $Output
FunctionEnd

Function AutostartPageShow
  !insertmacro MUI_HEADER_TEXT "Autostart" "Den Watcher bei der Anmeldung starten"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 30u "Der Watcher läuft unsichtbar im Hintergrund, prüft alle 30 Sekunden die SavedVariables und lädt neue Ereignisse hoch. Ohne Autostart musst du ihn nach jeder Anmeldung selbst starten (Startmenü)."
  Pop $0
  ${NSD_CreateCheckbox} 0 36u 100% 12u "Ambervale Watcher bei der Windows-Anmeldung starten"
  Pop $CtlAutostart
  ${If} $Autostart == 1
    ${NSD_Check} $CtlAutostart
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AutostartPageLeave
  ${NSD_GetState} $CtlAutostart $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
FunctionEnd

Section "Ambervale Watcher" SecMain
  SectionIn RO
  SetShellVarContext current
  Call StopBackground
  SetOutPath $INSTDIR
  SetOverwrite on
  File "${BINDIR}\${CONSOLE_EXE}"
  File "${BINDIR}\${BG_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${SMDIR}"
  CreateShortcut "${SMDIR}\Ambervale Watcher Status.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\${CONSOLE_EXE}" status"' "$INSTDIR\${CONSOLE_EXE}" 0
  CreateShortcut "${SMDIR}\Ambervale Watcher koppeln.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\${CONSOLE_EXE}" couple"' "$INSTDIR\${CONSOLE_EXE}" 0
  CreateShortcut "${SMDIR}\Ambervale Watcher starten.lnk" "$INSTDIR\${BG_EXE}" "run" "$INSTDIR\${BG_EXE}" 0
  CreateShortcut "${SMDIR}\Ambervale Watcher deinstallieren.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${CONSOLE_EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${BG_EXE}" run'
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  !insertmacro LogLine "installiert nach $INSTDIR (Autostart $Autostart)"
  ; The finish page offers the start; without pages a watcher that was
  ; stopped for the upgrade runs on with the new files.
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Call StartBackground
    !insertmacro LogLine "Watcher wieder gestartet"
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; Uninstaller

Function un.onInit
  SetShellVarContext current
  StrCpy $RemoveData 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.DataPageShow
  !insertmacro MUI_HEADER_TEXT "Deine Daten" "Kopplung, Konfiguration und Log"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "In ${DATADIR} liegen Schlüssel (Kopplung), Konfiguration, Upload-Stand und Log. Sie bleiben erhalten, damit eine spätere Installation gekoppelt weiterläuft."
  Pop $0
  ${NSD_CreateCheckbox} 0 40u 100% 12u "Auch meine Daten löschen (das Gerät muss danach neu gekoppelt werden)"
  Pop $CtlRemoveData
  ${If} $RemoveData == 1
    ${NSD_Check} $CtlRemoveData
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $CtlRemoveData $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopBackground
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "${SMDIR}\Ambervale Watcher Status.lnk"
  Delete "${SMDIR}\Ambervale Watcher koppeln.lnk"
  Delete "${SMDIR}\Ambervale Watcher starten.lnk"
  Delete "${SMDIR}\Ambervale Watcher deinstallieren.lnk"
  RMDir "${SMDIR}"
  Delete "$INSTDIR\${CONSOLE_EXE}"
  Delete "$INSTDIR\${BG_EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ${If} $RemoveData == 1
    RMDir /r "${DATADIR}"
    RMDir "$LOCALAPPDATA\Ambervale"
  ${EndIf}
SectionEnd
