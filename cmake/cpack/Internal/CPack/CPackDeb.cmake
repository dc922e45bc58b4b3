# CPack's own Debian generator, run as it is but for one choice: it has postinst and postrm call
# ldconfig for every shared library in or one folder below /usr/lib. Ours are private to the
# product in /usr/lib/glimtra-hd, a folder ldconfig never reads (the programs find them through
# their RUNPATHs), so the package has no maintainer scripts. GlimtraCPackProject.cmake puts this
# folder first on the module path of cpack.
include(${CMAKE_ROOT}/Modules/Internal/CPack/CPackDeb.cmake)
set(GEN_CPACK_DEBIAN_GENERATE_POSTINST 0)
set(GEN_CPACK_DEBIAN_GENERATE_POSTRM 0)
