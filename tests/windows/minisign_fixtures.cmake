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

# A platform manifest signed with the same key, as the distribution server publishes it
# (platform.json.sig holds base64 of the signature file), and the keys in the base64 form the
# shell is given: minisign_manifest.h, for the manifest test.
find_program(BASE64 base64 REQUIRED)
set(header ${CMAKE_CURRENT_BINARY_DIR}/generated/minisign_manifest.h)
if(NOT EXISTS ${header})
  set(ps1 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
  string(REPLACE "a" "b" sh ${ps1})
  string(REPLACE "a" "c" wheel ${ps1})
  file(WRITE ${dir}/platform.json "{\"version\":\"1.9.3\",\"min_desktop\":\"1.0.0\",\"sha256\":"
       "{\"install.sh\":\"${sh}\",\"install.ps1\":\"${ps1}\",\"wheel\":\"${wheel}\"}}")
  execute_process(COMMAND ${MINISIGN} -S -s ${dir}/key.sec -m ${dir}/platform.json
                  -x ${dir}/platform.json.minisig RESULT_VARIABLE failed OUTPUT_QUIET
                  ERROR_VARIABLE error INPUT_FILE /dev/null)
  if(failed)
    message(FATAL_ERROR "minisign -S platform.json: ${error}")
  endif()
  file(READ ${dir}/platform.json json)
  set(text "#pragma once\ninline constexpr char kManifestJson[] = R\"minisign(${json})minisign\";\n")
  foreach(pair "kManifestSignature;platform.json.minisig" "kPublicKeyBase64;key.pub"
          "kOtherPublicKeyBase64;other.pub")
    list(GET pair 0 name)
    list(GET pair 1 file)
    execute_process(COMMAND ${BASE64} -w0 ${dir}/${file} OUTPUT_VARIABLE encoded
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "base64 ${file} failed")
    endif()
    string(APPEND text "inline constexpr char ${name}[] = \"${encoded}\";\n")
  endforeach()
  string(APPEND text "inline constexpr char kInstallPs1Digest[] = \"${ps1}\";\n")
  file(WRITE ${header} "${text}")
endif()
