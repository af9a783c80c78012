# The configure-time checks on the mirror addresses, over a table of values.
# usage: cmake -P endpoint_checks_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/endpoint_checks.cmake)

set(fit
  "PIXIV_API_BASE=https://api.pixivic.com"
  "PIXIV_API_BASE=https://127.0.0.1:8443"
  "PIXIV_IMAGE_BASE=https://img-2.mirror.example:443"
  "PIXIV_IMAGE_BASE=https://img.mirror.example:65535"
  "PIXIV_REFERER_TOKEN=2e1a3f7c")
set(unfit
  "PIXIV_API_BASE=http://api.pixivic.com"
  "PIXIV_API_BASE=https://api.pixivic.com/"
  "PIXIV_WEB_BASE=https://pixivic.com/path"
  "PIXIV_WEB_BASE=https://user@pixivic.com"
  "PIXIV_WEB_BASE=https://pixivic.com\"+x"
  "PIXIV_IMAGE_BASE=https://"
  "PIXIV_IMAGE_BASE=https://host:"
  "PIXIV_IMAGE_BASE=https://host:0"
  "PIXIV_API_BASE=https://host:99999"
  "PIXIV_API_BASE=https://host:123456789012345678901234567890"
  "PIXIV_REFERER_TOKEN=2E1A3F7C"
  "PIXIV_REFERER_TOKEN=2e1a3f7"
  "PIXIV_REFERER_TOKEN=2e1a3f7c0"
  "PIXIV_REFERER_TOKEN=")
set(failures "")
foreach(case IN LISTS fit unfit)
  string(FIND "${case}" "=" at)
  string(SUBSTRING "${case}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${case}" ${at} -1 value)
  pixiv_endpoint_problem(problem ${name} "${value}")
  if(case IN_LIST fit AND problem)
    string(APPEND failures "refused ${case}: ${problem}\n")
  elseif(case IN_LIST unfit AND NOT problem)
    string(APPEND failures "accepted ${case}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
