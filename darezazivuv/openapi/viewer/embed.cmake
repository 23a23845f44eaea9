# Writes the source that embeds the viewer bundle of the installed package at
# PACKAGE_DIR: its bytes (pulled in by the assembler), their SHA-256, the
# package's name and version, and its licence notice. Run with -P; the output
# is rewritten only when its text changes.
set(bundle "${PACKAGE_DIR}/dist/browser/standalone.js")
if(NOT EXISTS "${bundle}")
  message(FATAL_ERROR "the viewer package has no ${bundle}")
endif()
file(SHA256 "${bundle}" VIEWER_SHA256)
file(READ "${PACKAGE_DIR}/package.json" manifest)
string(JSON name GET "${manifest}" name)
string(JSON version GET "${manifest}" version)
string(JSON license GET "${manifest}" license)
set(VIEWER_PACKAGE "${name}@${version}")
# The package ships no licence file: its notice is the licence it declares and
# the README's licence section.
file(READ "${PACKAGE_DIR}/README.md" readme)
string(FIND "${readme}" "## License" at)
if(at LESS 0)
  message(FATAL_ERROR "the README of ${VIEWER_PACKAGE} has no licence section")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
string(STRIP "${section}" section)
set(VIEWER_NOTICE "${VIEWER_PACKAGE}, licensed ${license}.\n\n${section}\n")
set(VIEWER_BUNDLE "${bundle}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
