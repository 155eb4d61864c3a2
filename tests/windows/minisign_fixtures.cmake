# Signs a text with the minisign program, once with each kind of signature, and writes the key,
# the signatures and the text into minisign_signed.h for the Windows test that verifies them.
find_program(MINISIGN minisign REQUIRED)
set(dir ${CMAKE_CURRENT_BINARY_DIR}/minisign_signed)
set(header ${CMAKE_CURRENT_BINARY_DIR}/generated/minisign_signed.h)
if(NOT EXISTS ${header})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(comment "release 1.9.0 for windows")
  file(WRITE ${dir}/data.txt "The shell's package, as downloaded.\n")
  foreach(step
      "-G;-W;-p;${dir}/key.pub;-s;${dir}/key.sec"
      "-G;-W;-p;${dir}/other.pub;-s;${dir}/other.sec"
      "-S;-s;${dir}/key.sec;-m;${dir}/data.txt;-x;${dir}/prehashed.minisig;-t;${comment}"
      "-S;-l;-s;${dir}/key.sec;-m;${dir}/data.txt;-x;${dir}/legacy.minisig;-t;${comment}")
    execute_process(COMMAND ${MINISIGN} ${step} RESULT_VARIABLE failed OUTPUT_QUIET
                    ERROR_VARIABLE error INPUT_FILE /dev/null)
    if(failed)
      message(FATAL_ERROR "minisign ${step}: ${error}")
    endif()
  endforeach()
  set(text "#pragma once\n")
  foreach(pair "kPublicKey;key.pub" "kOtherPublicKey;other.pub" "kSignedData;data.txt"
          "kSignaturePrehashed;prehashed.minisig" "kSignatureLegacy;legacy.minisig")
    list(GET pair 0 name)
    list(GET pair 1 file)
    file(READ ${dir}/${file} content)
    string(APPEND text "inline constexpr char ${name}[] = R\"minisign(${content})minisign\";\n")
  endforeach()
  string(APPEND text "inline constexpr char kTrustedComment[] = \"${comment}\";\n")
  file(WRITE ${header} "${text}")
endif()
