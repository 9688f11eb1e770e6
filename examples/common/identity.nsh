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
    !if "${ADDIN_TITLE}" == "Demo Add-in"
      !define /redef IDENTITY_MISSING "${IDENTITY_MISSING}missing ADDIN_TITLE: give ${ADDIN_FILE} a title of its own, -DADDIN_TITLE=..., which PRODUCT_NAME (what Apps shows) takes by default; "
    !else
      !define /redef IDENTITY_MISSING "${IDENTITY_MISSING}missing PRODUCT_NAME: give ${ADDIN_FILE} a product name of its own, -DPRODUCT_NAME=..., what Apps shows; "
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

!macro IdentityCheck
  !if "${IDENTITY_MISSING}" != ""
    !searchreplace IDENTITY_MISSING_LIST "${IDENTITY_MISSING}|" "; |" ""
    !error "not the demo add-in, so it needs its own identity: ${IDENTITY_MISSING_LIST}"
  !endif
!macroend
