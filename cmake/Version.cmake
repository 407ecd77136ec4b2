# The product's version, written here and nowhere else: the top-level project(), the program's
# version block ("1.2.0+12"), the application module's fallback and quillory-server's --version
# all take it from these two values.
set(QUILLORY_VERSION 1.2.0)
set(QUILLORY_BUILD_NUMBER 12)
