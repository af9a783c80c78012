# The checks on the build-time mirror addresses. Their values are written into
# a C++ header as string literals, so only a plain https origin (host name or
# address, optional port, no path, no trailing slash) and a token of 8
# lowercase hexadecimal digits get through.

# Sets <out> to why <value> is unfit for the endpoint variable <name>, or to
# an empty string when it is fit.
function(pixiv_endpoint_problem out name value)
  set(problem "")
  if(name STREQUAL "PIXIV_REFERER_TOKEN")
    string(REPEAT "[0-9a-f]" 8 token)
    if(NOT value MATCHES "^${token}$")
      set(problem "${name} is \"${value}\": it must be 8 lowercase hexadecimal digits")
    endif()
  elseif(NOT value MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    set(problem "${name} is \"${value}\": it must be https:// and a host name, optionally "
      "with :port, without a path or a trailing slash")
  elseif(CMAKE_MATCH_2)
    string(SUBSTRING "${CMAKE_MATCH_2}" 1 -1 port)
    if(port LESS 1 OR port GREATER 65535)
      set(problem "${name} is \"${value}\": its port must be from 1 to 65535")
    endif()
  endif()
  string(CONCAT problem ${problem})
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
