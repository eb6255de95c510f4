# The engine's layers, lowest first: one static library per folder of src/,
# each built on the one before it and on nothing above it. A source of a
# layer includes headers of its own layer and of the layers before it only;
# the windows (src/gui) and the program's entry (src/app/Main.cpp) stand on
# top of them all. Read by the top CMakeLists.txt, which builds the libraries,
# and by CheckEngineLayers.cmake, which checks the includes.
set(SONATILES_ENGINE_LAYERS core osc keyboard mappings midi device app)
