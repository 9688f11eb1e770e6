; A product as the NSIS recipes take it: one or more add-in files and the
; data files that they read, all in ADDIN_DIR, installed, upgraded and
; uninstalled as one. The same list as the Inno Setup recipe's:
;
;   ADDIN_FILE      the first workbook add-in (.xlam, .xla; an .xll alone is
;                   taken too); default "Demo Add-in.xlam", none for a
;                   product of only an .xll pair
;   ADDIN_FILE2, ADDIN_FILE3
;                   further workbook add-ins (.xlam or .xla), switched on
;                   after ADDIN_FILE
;   XLL32_FILE, XLL64_FILE
;                   a 32-bit and a 64-bit .xll, both or neither: the one
;                   that the user's Excel can load is switched on, first of
;                   all (the tool refuses the other before Excel changes);
;                   the other is switched off wherever it is on
;   DATA_FILE, DATA_FILE2, DATA_FILE3
;                   files that the add-ins read from beside them: in place
;                   before any add-in is switched on
;
; Included once ADDIN_DIR is given; gives ADDIN_FILE its default, stops a
; build whose list Excel could not take, and defines PRODUCT_FILES_SHIPPED,
; every file of the product between '|' (which no Windows file name holds),
; as the recipes record it for the next version.
;
;   !insertmacro ProductForEachAddin  MACRO   MACRO slot name, in switch-on
;                                             order; slot P is the pair,
;                                             named by its 64-bit file
;   !insertmacro ProductForEachData   MACRO   MACRO slot name
;   !insertmacro ProductForEachFile   MACRO   MACRO name, every file, the
;                                             pair's both

!ifndef ADDIN_FILE
  !ifdef XLL32_FILE
    !define ADDIN_FILE ""
  !else
    !define ADDIN_FILE "Demo Add-in.xlam"
  !endif
!endif

; Whether the file named by the define `name` ends with `ext`, letter case
; aside: PRODUCT_ENDS is "1" or "0".
!macro ProductEndsWith name ext
  !searchreplace /ignorecase PRODUCT_CUT "${${name}}|" "${ext}|" ""
  !if "${PRODUCT_CUT}" == "${${name}}|"
    !define /redef PRODUCT_ENDS 0
  !else
    !define /redef PRODUCT_ENDS 1
  !endif
  !undef PRODUCT_CUT
!macroend

; Excel switches on workbook add-ins and .xll's alone: a data file given as
; an add-in would fail every install at the switch-on.
!macro ProductWorkbookAddin name xll
  !ifdef ${name}
    !define PRODUCT_KIND 0
    !insertmacro ProductEndsWith ${name} ".xlam"
    !define /redef PRODUCT_KIND "${PRODUCT_KIND}${PRODUCT_ENDS}"
    !insertmacro ProductEndsWith ${name} ".xla"
    !define /redef PRODUCT_KIND "${PRODUCT_KIND}${PRODUCT_ENDS}"
    !if "${xll}" == "xll"
      !insertmacro ProductEndsWith ${name} ".xll"
      !define /redef PRODUCT_KIND "${PRODUCT_KIND}${PRODUCT_ENDS}"
      !if "${PRODUCT_KIND}" == "0000"
        !error "${name} is no add-in (.xlam, .xla or .xll): give a data file as DATA_FILE=..."
      !endif
    !else if "${PRODUCT_KIND}" == "000"
      !error "${name} is no workbook add-in (.xlam or .xla): give a data file as DATA_FILE=..., an .xll pair as XLL32_FILE and XLL64_FILE"
    !endif
    !undef PRODUCT_KIND
  !endif
!macroend
!if "${ADDIN_FILE}" != ""
  !insertmacro ProductWorkbookAddin ADDIN_FILE xll
!endif
!insertmacro ProductWorkbookAddin ADDIN_FILE2 ""
!insertmacro ProductWorkbookAddin ADDIN_FILE3 ""
!ifdef XLL32_FILE
  !ifndef XLL64_FILE
    !error "XLL32_FILE needs its 64-bit pair: -DXLL64_FILE=..."
  !endif
!endif
!ifdef XLL64_FILE
  !ifndef XLL32_FILE
    !error "XLL64_FILE needs its 32-bit pair: -DXLL32_FILE=..."
  !endif
!endif

!macro ProductForEachAddin macro
  !ifdef XLL32_FILE
    !insertmacro ${macro} P "${XLL64_FILE}"
  !endif
  !if "${ADDIN_FILE}" != ""
    !insertmacro ${macro} 1 "${ADDIN_FILE}"
  !endif
  !ifdef ADDIN_FILE2
    !insertmacro ${macro} 2 "${ADDIN_FILE2}"
  !endif
  !ifdef ADDIN_FILE3
    !insertmacro ${macro} 3 "${ADDIN_FILE3}"
  !endif
!macroend

; The add-ins the other way round, the last switched on first.
!macro ProductForEachAddinBackwards macro
  !ifdef ADDIN_FILE3
    !insertmacro ${macro} 3 "${ADDIN_FILE3}"
  !endif
  !ifdef ADDIN_FILE2
    !insertmacro ${macro} 2 "${ADDIN_FILE2}"
  !endif
  !if "${ADDIN_FILE}" != ""
    !insertmacro ${macro} 1 "${ADDIN_FILE}"
  !endif
  !ifdef XLL32_FILE
    !insertmacro ${macro} P "${XLL64_FILE}"
  !endif
!macroend

!macro ProductForEachData macro
  !ifdef DATA_FILE
    !insertmacro ${macro} 1 "${DATA_FILE}"
  !endif
  !ifdef DATA_FILE2
    !insertmacro ${macro} 2 "${DATA_FILE2}"
  !endif
  !ifdef DATA_FILE3
    !insertmacro ${macro} 3 "${DATA_FILE3}"
  !endif
!macroend

!macro ProductForEachFile macro
  !ifdef XLL32_FILE
    !insertmacro ${macro} "${XLL32_FILE}"
    !insertmacro ${macro} "${XLL64_FILE}"
  !endif
  !if "${ADDIN_FILE}" != ""
    !insertmacro ${macro} "${ADDIN_FILE}"
  !endif
  !ifdef ADDIN_FILE2
    !insertmacro ${macro} "${ADDIN_FILE2}"
  !endif
  !ifdef ADDIN_FILE3
    !insertmacro ${macro} "${ADDIN_FILE3}"
  !endif
  !ifdef DATA_FILE
    !insertmacro ${macro} "${DATA_FILE}"
  !endif
  !ifdef DATA_FILE2
    !insertmacro ${macro} "${DATA_FILE2}"
  !endif
  !ifdef DATA_FILE3
    !insertmacro ${macro} "${DATA_FILE3}"
  !endif
!macroend

; Every file in ADDIN_DIR, or the build stops naming the one missing.
!macro ProductFileExists name
  !if /FileExists "${ADDIN_DIR}\${name}"
  !else
    !error "no file ${ADDIN_DIR}\${name}: relative paths are read from the current folder only with -NOCD"
  !endif
!macroend
!insertmacro ProductForEachFile ProductFileExists

!define PRODUCT_FILES_SHIPPED "|"
!macro ProductShipped name
  !define /redef PRODUCT_FILES_SHIPPED "${PRODUCT_FILES_SHIPPED}${name}|"
!macroend
!insertmacro ProductForEachFile ProductShipped
