; The setup program's version resource (Properties, Details), from VERSION
; and PUBLISHER: deployment tools and the user see which release it is, and
; Windows' file-versioning reads it. VERSION may be given with dots or
; commas and with fewer than four numbers; VIProductVersion needs four.

!searchreplace VI_DOTTED "${VERSION}" "," "."
!searchparse /noerrors "${VI_DOTTED}.0.0.0" "" VI_1 "." VI_2 "." VI_3 "." VI_4 "."

VIProductVersion "${VI_1}.${VI_2}.${VI_3}.${VI_4}"
VIFileVersion "${VI_1}.${VI_2}.${VI_3}.${VI_4}"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "ProductVersion" "${VI_DOTTED}"
VIAddVersionKey "FileVersion" "${VI_DOTTED}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
