# Models and fixtures the tests generate once into the build folder (python3-onnx, numpy,
# espeak-ng and sox of the build root): a small Whisper model in whisper.cpp's file format, small
# Parakeet and speaker-segmentation networks with the real input and output names, and reference
# features.
#
# Tests run on models the build generates into `build/test-models/` (tests/models.cmake): a
# whisper.cpp model with random weights and the multilingual vocabulary size, Parakeet networks
# whose decoder-joint scores a planned token/duration sequence, speaker-segmentation networks that
# return the frame scores written into their input (and misfits of that interface for the build's
# check of the network), and numpy reference features for a tone and
# espeak-ng speech. `bench/asr_bench` prints Whisper's real-time factor (base-size random model, 4
# threads, 5 s utterances) and the features' cost per second of audio.
set(NIMBREL_TEST_MODELS ${CMAKE_BINARY_DIR}/test-models)
# Two Whisper models: random weights ("tiny-test"), and the same with a decoder that ends every
# window at once ("tiny-brief", for runs with the program's decoding settings).
set(NIMBREL_WHISPER_TEST_MODEL ${NIMBREL_TEST_MODELS}/ggml-tiny-test.bin)
set(NIMBREL_WHISPER_BRIEF_MODEL ${NIMBREL_TEST_MODELS}/ggml-tiny-brief.bin)
foreach(variant tiny-test tiny-brief)
  add_custom_command(
    OUTPUT ${NIMBREL_TEST_MODELS}/ggml-${variant}.bin
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/transcriber/make_whisper_model.py
            ${NIMBREL_TEST_MODELS}/ggml-${variant}.bin ${variant}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transcriber/make_whisper_model.py
    COMMENT "Generating a small Whisper model (${variant})"
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT ${NIMBREL_TEST_MODELS}/tdt/vocab.txt ${NIMBREL_TEST_MODELS}/tdt_bad_state/vocab.txt
         ${NIMBREL_TEST_MODELS}/tdt_words/vocab.txt
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/parakeet/make_tdt_models.py ${NIMBREL_TEST_MODELS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/parakeet/make_tdt_models.py
  COMMENT "Generating small Parakeet networks"
  VERBATIM)
add_custom_command(
  OUTPUT ${NIMBREL_TEST_MODELS}/features/tone.features.f32
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/parakeet/make_feature_fixtures.py ${NIMBREL_TEST_MODELS}/features
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/parakeet/make_feature_fixtures.py
  COMMENT "Computing reference features"
  VERBATIM)
add_custom_command(
  OUTPUT ${NIMBREL_TEST_MODELS}/segmentation/segmentation.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/segmentation_no_logits.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/misfits/input_rank_2.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/misfits/two_inputs.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/misfits/integer_input.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/misfits/logits_width_5.onnx
         ${NIMBREL_TEST_MODELS}/segmentation/misfits/logits_rank_2.onnx
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/transcriber/make_segmentation_models.py ${NIMBREL_TEST_MODELS}/segmentation
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transcriber/make_segmentation_models.py
  COMMENT "Generating small speaker-segmentation networks"
  VERBATIM)
add_custom_target(nimbrel_test_models DEPENDS ${NIMBREL_WHISPER_TEST_MODEL} ${NIMBREL_WHISPER_BRIEF_MODEL}
                                              ${NIMBREL_TEST_MODELS}/tdt/vocab.txt
                                              ${NIMBREL_TEST_MODELS}/features/tone.features.f32
                                              ${NIMBREL_TEST_MODELS}/segmentation/segmentation.onnx)

# nimbrel_use_test_models(TARGET...): the programs get the paths and are built after the models.
function(nimbrel_use_test_models)
  foreach(target IN LISTS ARGN)
    add_dependencies(${target} nimbrel_test_models)
    target_compile_definitions(${target} PRIVATE NIMBREL_TEST_MODELS="${NIMBREL_TEST_MODELS}"
                                                 NIMBREL_WHISPER_TEST_MODEL="${NIMBREL_WHISPER_TEST_MODEL}"
                                                 NIMBREL_WHISPER_BRIEF_MODEL="${NIMBREL_WHISPER_BRIEF_MODEL}")
  endforeach()
endfunction()
