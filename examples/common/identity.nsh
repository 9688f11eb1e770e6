; The demo's identity is the demo's alone: an add-in built under it would show
; up in Apps as "Demo Add-in" and take the demo's Uninstall entry and folder
; (and another vendor's who did the same). A build whose add-in file, title or
; product name is not the demo's stops unless it names itself.
;
; Included once ADDIN_FILE, ADDIN_TITLE and PRODUCT_NAME have their values and
; before the recipe gives its identity defines their defaults. The recipe adds
; to IDENTITY_MISSING with IdentityNeeds, then inserts IdentityCheck.

!define IDENTITY_MISSING ""
!define IDENTITY_NAME "${PRODUCT_NAME}"
!define IDENTITY_HOW "(make one with uuidgen, or [guid]::NewGuid() in PowerShell)"
!if "${ADDIN_FILE}|${ADDIN_TITLE}|${PRODUCT_NAME}" != "Demo Add-in.xlam|Demo Add-in|Demo Add-in"
  !define IDENTITY_NOT_DEMO
  ; The title is PRODUCT_NAME's default, and the product name is what Apps shows.
  !if "${PRODUCT_NAME}" == "Demo Add-in"
    !define /redef IDENTITY_NAME "${ADDIN_FILE}"
    !if "${ADDIN_FILE}" == ""
      ; A product of only an .xll pair.
      !define /redef IDENTITY_NAME "${XLL32_FILE}"
    !endif
    !if "${ADDIN_TITLE}" == "Demo Add-in"
      !define /redef IDENTITY_MISSING "${IDENTITY_MISSING}missing ADDIN_TITLE: give ${IDENTITY_NAME} a title of its own, -DADDIN_TITLE=..., which PRODUCT_NAME (what Apps shows) takes by default; "
    !else
      !define /redef IDENTITY_MISSING "${IDENTITY_MISSING}missing PRODUCT_NAME: give ${IDENTITY_NAME} a product name of its own, -DPRODUCT_NAME=..., what Apps shows; "
    !endif
  !endif
!endif

; A define that a build of any add-in but the demo must give.
!macro IdentityNeeds name what
  !ifdef IDENTITY_NOT_DEMO
    !ifndef ${name}
      !define /redef IDENTITY_MISSING "${IDENTITY_MISSING}missing ${name}: give ${IDENTITY_NAME} ${what}, and keep it for every version ${IDENTITY_HOW}; "
    !endif
  !endif
!macroend

; The add-in's content, not only its names: a vendor's build that forgot
; ADDIN_DIR or ADDIN_FILE would ship the demo's add-in under the vendor's
; name. makensis reads no digest, so the system compares the two files.
!macro IdentityContentCheck
  !ifdef IDENTITY_NOT_DEMO
  !if "${ADDIN_FILE}" != ""
    !tempfile IDENTITY_SAME
    !ifdef NSIS_WIN32_MAKENSIS
      !system 'fc /b "${ADDIN_DIR}\${ADDIN_FILE}" "${__FILEDIR__}\..\demo-addin\Demo Add-in.xlam" >nul 2>&1 && echo !define IDENTITY_DEMO_CONTENT > "${IDENTITY_SAME}"'
    !else
      !searchreplace IDENTITY_ADDIN "${ADDIN_DIR}/${ADDIN_FILE}" "\" "/"
      !searchreplace IDENTITY_DEMO "${__FILEDIR__}/../demo-addin/Demo Add-in.xlam" "\" "/"
      !system 'cmp -s "${IDENTITY_ADDIN}" "${IDENTITY_DEMO}" && echo "!define IDENTITY_DEMO_CONTENT" > "${IDENTITY_SAME}"'
    !endif
    !include "${IDENTITY_SAME}"
    !delfile "${IDENTITY_SAME}"
    !ifdef IDENTITY_DEMO_CONTENT
      !error "${ADDIN_DIR}\${ADDIN_FILE} is the demo's add-in (Demo Add-in.xlam) by its content: give the folder and file of yours, -DADDIN_DIR=... -DADDIN_FILE=..."
    !endif
  !endif
  !endif
!macroend

!macro IdentityCheck
  !insertmacro IdentityContentCheck
  !if "${IDENTITY_MISSING}" != ""
    !searchreplace IDENTITY_MISSING_LIST "${IDENTITY_MISSING}|" "; |" ""
    !error "not the demo add-in, so it needs its own identity: ${IDENTITY_MISSING_LIST}"
  !endif
!macroend
