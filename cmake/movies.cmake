# The menu movie: fonts and banner made, the Haxe sources compiled, the container written and the
# bytes put into a C++ source (MENU_MOVIE_SOURCE). Needs haxe, a Python with fontTools, brotli and
# PIL, and the npm movie tools (tools/setup.sh installs all of them); without them the build goes
# on with no movie embedded, and says so.
set(MOVIE_DIR ${CMAKE_BINARY_DIR}/movies)
set(MENU_MOVIE_SOURCE ${CMAKE_BINARY_DIR}/generated/menu_movie.cpp)
set(MENU_MOVIE_GFX ${MOVIE_DIR}/menu.gfx)
set(MENU_MOVIE_SWF ${MOVIE_DIR}/menu.swf)
set(MOVIE_TOOLS ${CMAKE_SOURCE_DIR}/tools/movies)

# Debian's Python carries python3-fonttools and python3-pil; a python3 earlier on the PATH may not.
find_program(MOVIE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MOVIE_PYTHON)
  find_program(MOVIE_PYTHON NAMES python3)
endif()
find_program(HAXE haxe)
set(MOVIE_TOOLS_MISSING "")
if(NOT HAXE)
  list(APPEND MOVIE_TOOLS_MISSING haxe)
endif()
if(MOVIE_PYTHON)
  execute_process(COMMAND ${MOVIE_PYTHON} -c "import fontTools, brotli, PIL"
                  RESULT_VARIABLE python_modules OUTPUT_QUIET ERROR_QUIET)
  if(NOT python_modules EQUAL 0)
    list(APPEND MOVIE_TOOLS_MISSING "python3-fonttools/python3-brotli/python3-pil")
  endif()
else()
  list(APPEND MOVIE_TOOLS_MISSING python3)
endif()
if(NOT EXISTS ${MOVIE_TOOLS}/node_modules/@fontsource-variable/tektur/files)
  list(APPEND MOVIE_TOOLS_MISSING "npm movie tools")
endif()

if(MOVIE_TOOLS_MISSING)
  message(WARNING "the menu movie is not built (missing: ${MOVIE_TOOLS_MISSING}; run tools/setup.sh): "
                  "the library carries no menu movie")
  set(MENU_MOVIE_BUILT OFF)
  if(NOT MOVIE_PYTHON)
    set(MOVIE_PYTHON python3)
  endif()
  add_custom_command(OUTPUT ${MENU_MOVIE_SOURCE}
    COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/build_menu_movie.py ${CMAKE_SOURCE_DIR} ${MOVIE_DIR}
            ${MENU_MOVIE_SOURCE} --empty
    DEPENDS ${MOVIE_TOOLS}/build_menu_movie.py
    COMMENT "writing an empty menu movie")
else()
  set(MENU_MOVIE_BUILT ON)
  file(GLOB MENU_MOVIE_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/menu/* ${CMAKE_SOURCE_DIR}/assets/i18n/*.toml)
  add_custom_command(OUTPUT ${MENU_MOVIE_SOURCE} ${MENU_MOVIE_GFX} ${MENU_MOVIE_SWF}
    COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/build_menu_movie.py ${CMAKE_SOURCE_DIR} ${MOVIE_DIR}
            ${MENU_MOVIE_SOURCE}
    DEPENDS ${MENU_MOVIE_INPUTS} ${MOVIE_TOOLS}/build_menu_movie.py ${MOVIE_TOOLS}/make_fonts.py
            ${MOVIE_TOOLS}/make_banner.py ${MOVIE_TOOLS}/package-lock.json
    COMMENT "building the menu movie")
endif()

# The speech movie (assets/speech) with its two fonts cut from DejaVu Sans and Sans Bold in
# SPEECH_FONT_DIR, the files the glyph width table is read from. Needs haxe and fontTools only.
set(SPEECH_MOVIE_SOURCE ${CMAKE_BINARY_DIR}/generated/speech_movie.cpp)
set(SPEECH_MOVIE_GFX ${MOVIE_DIR}/speech.gfx)
set(SPEECH_MOVIE_SWF ${MOVIE_DIR}/speech.swf)
set(SPEECH_MOVIE_SCRIPTS ${MOVIE_TOOLS}/build_speech_movie.py ${MOVIE_TOOLS}/build_menu_movie.py
    ${MOVIE_TOOLS}/make_speech_fonts.py ${CMAKE_SOURCE_DIR}/tools/speech_glyphs.py)
if(NOT HAXE OR NOT MOVIE_PYTHON OR NOT python_modules EQUAL 0 OR NOT EXISTS ${SPEECH_FONT_DIR}/DejaVuSans.ttf)
  message(WARNING "the speech movie is not built (haxe, fontTools or the DejaVu fonts are missing; "
                  "run tools/setup.sh): the library carries no speech movie")
  set(SPEECH_MOVIE_BUILT OFF)
  add_custom_command(OUTPUT ${SPEECH_MOVIE_SOURCE}
    COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/build_speech_movie.py ${CMAKE_SOURCE_DIR} ${SPEECH_FONT_DIR}
            ${MOVIE_DIR} ${SPEECH_MOVIE_SOURCE} --empty
    DEPENDS ${SPEECH_MOVIE_SCRIPTS}
    COMMENT "writing an empty speech movie")
else()
  set(SPEECH_MOVIE_BUILT ON)
  file(GLOB SPEECH_MOVIE_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/speech/*)
  add_custom_command(OUTPUT ${SPEECH_MOVIE_SOURCE} ${SPEECH_MOVIE_GFX} ${SPEECH_MOVIE_SWF}
    COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/build_speech_movie.py ${CMAKE_SOURCE_DIR} ${SPEECH_FONT_DIR}
            ${MOVIE_DIR} ${SPEECH_MOVIE_SOURCE}
    DEPENDS ${SPEECH_MOVIE_INPUTS} ${CMAKE_SOURCE_DIR}/assets/menu/RootFunctions.hx ${SPEECH_MOVIE_SCRIPTS}
            ${SPEECH_FONT_DIR}/DejaVuSans.ttf ${SPEECH_FONT_DIR}/DejaVuSans-Bold.ttf
    COMMENT "building the speech movie")
endif()

# The player: the harness movie beside the built menu movie, and what runs them. Sets
# MOVIE_PLAYER_READY in the caller when the tests can run.
macro(movie_player)
  set(MOVIE_PLAYER_READY OFF)
  find_program(NODE node)
  find_program(CHROMIUM chromium)
  if(NOT MENU_MOVIE_BUILT)
  elseif(NOT NODE OR NOT CHROMIUM OR NOT EXISTS ${MOVIE_TOOLS}/node_modules/@ruffle-rs/ruffle)
    message(WARNING "the menu movie's player tests need node, chromium and the npm movie tools (tools/setup.sh)")
  else()
    set(MOVIE_PLAYER_READY ON)
    set(harness ${MOVIE_DIR}/harness.swf)
    file(GLOB harness_sources CONFIGURE_DEPENDS ${MOVIE_TOOLS}/harness/*)
    add_custom_command(OUTPUT ${harness}
      COMMAND ${HAXE} ${MOVIE_TOOLS}/harness/harness.hxml -swf ${harness}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${harness_sources}
      COMMENT "building the movie player harness")
    set(player_movies ${MENU_MOVIE_SWF})
    if(SPEECH_MOVIE_BUILT)
      list(APPEND player_movies ${SPEECH_MOVIE_SWF})
    endif()
    add_custom_target(movie_harness ALL DEPENDS ${harness} ${player_movies})
  endif()
endmacro()

# The tests of the built movie: its bytecode check, and the replay of recorded calls into it in
# Ruffle (Chromium, offline), with screenshots in build/movies checked against the references.
function(add_movie_tests)
  if(SPEECH_MOVIE_BUILT)
    add_test(NAME movies.speech_bytecode
             COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/check_movie.py --speech ${SPEECH_MOVIE_GFX})
  endif()
  if(NOT MENU_MOVIE_BUILT)
    return()
  endif()
  add_test(NAME movies.menu_bytecode COMMAND ${MOVIE_PYTHON} ${MOVIE_TOOLS}/check_movie.py ${MENU_MOVIE_GFX})
  movie_player()
  if(NOT MOVIE_PLAYER_READY)
    return()
  endif()
  # One test a renderer of Ruffle, each against its own references: every shot with the canvas
  # renderer; WebGL, which draws on the CPU here and takes three times as long, on a few of them.
  set(shots_canvas "")
  set(shots_webgl menu-open scrollbar hints-shrunk vietnamese)
  # The speech movie's shots (bubbles stacked and fading, two subtitles), with the check of every
  # shown line's measured width against its box.
  if(SPEECH_MOVIE_BUILT)
    add_test(NAME movies.speech_replay_canvas
             COMMAND ${NODE} ${MOVIE_TOOLS}/replay.mjs --movies ${MOVIE_DIR} --speech
                     --out ${CMAKE_SOURCE_DIR}/build/movies/canvas --renderer canvas)
    set_tests_properties(movies.speech_replay_canvas PROPERTIES TIMEOUT 240 ENVIRONMENT "CHROMIUM=${CHROMIUM}")
  endif()
  foreach(renderer canvas webgl)
    add_test(NAME movies.menu_replay_${renderer}
             COMMAND ${NODE} ${MOVIE_TOOLS}/replay.mjs --movies ${MOVIE_DIR}
                     --out ${CMAKE_SOURCE_DIR}/build/movies/${renderer} --renderer ${renderer} ${shots_${renderer}})
    set_tests_properties(movies.menu_replay_${renderer} PROPERTIES TIMEOUT 240 ENVIRONMENT "CHROMIUM=${CHROMIUM}")
  endforeach()
endfunction()

# After the stand-in's scenarios (the tests named in the arguments): every call the menu movie
# received in a scenario (build/standin/movie-calls-<scenario>.jsonl) replayed into the real movie,
# which must take each one; the screenshots land in build/movies/standin.
function(add_recorded_movie_replay)
  movie_player()
  if(NOT MOVIE_PLAYER_READY)
    return()
  endif()
  add_test(NAME movies.menu_replay_recorded
           COMMAND ${NODE} ${MOVIE_TOOLS}/replay.mjs --movies ${MOVIE_DIR}
                   --out ${CMAKE_SOURCE_DIR}/build/movies/standin --recordings ${CMAKE_BINARY_DIR})
  # Some seconds a recording, and every scenario that shows a menu leaves one.
  set_tests_properties(movies.menu_replay_recorded PROPERTIES TIMEOUT 900 DEPENDS "${ARGN}"
                       ENVIRONMENT "CHROMIUM=${CHROMIUM}")
  if(SPEECH_MOVIE_BUILT)
    add_test(NAME movies.speech_replay_recorded
             COMMAND ${NODE} ${MOVIE_TOOLS}/replay.mjs --movies ${MOVIE_DIR} --speech
                     --out ${CMAKE_SOURCE_DIR}/build/movies/standin --recordings ${CMAKE_BINARY_DIR})
    set_tests_properties(movies.speech_replay_recorded PROPERTIES TIMEOUT 240 DEPENDS "${ARGN}"
                         ENVIRONMENT "CHROMIUM=${CHROMIUM}")
  endif()
endfunction()
