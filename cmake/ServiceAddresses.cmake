# The addresses of the cloud services, set once for the whole program: the
# main program and its web interface are built with the same values. The
# defaults are names under .example, which reach no real host; a build
# pointed at the local stand-in takes
#   -DKESTRIN_SERVICE_API_URL=http://localhost:8080
# and the sign-in and analytics services then follow it to the stand-in.

set(KESTRIN_SERVICE_API_URL "https://api.kestrin.example" CACHE STRING
    "The service API endpoint (HTTPS; plain HTTP only for the local stand-in)")
set(KESTRIN_HOSTED_AUTH_URL "" CACHE STRING
    "The hosted sign-in service; empty: https://auth.kestrin.example, or the service API address when that is the local stand-in")
set(KESTRIN_HOSTED_AUTH_KEY "" CACHE STRING "The hosted sign-in service's public anonymous key")
set(KESTRIN_ANALYTICS_URL "" CACHE STRING
    "The usage-analytics service; empty: https://analytics.kestrin.example, or {service API}/analytics for the local stand-in")
set(KESTRIN_ANALYTICS_TOKEN "" CACHE STRING "The usage-analytics project token")
set(KESTRIN_DOWNLOAD_SERVER_URL "https://updates.kestrin.example" CACHE STRING
    "The update server whose download page builds that cannot update themselves point to")
set(KESTRIN_SUPPORT_EMAIL "support@kestrin.example" CACHE STRING "Where the account page's help writes to")

# A service address on this machine over plain HTTP is the stand-in; every
# other address must be HTTPS (the interface refuses plain HTTP in production).
if(KESTRIN_SERVICE_API_URL MATCHES "^http://(localhost|127\\.0\\.0\\.1)(:[0-9]+)?/?$")
  set(KESTRIN_SERVICE_IS_STANDIN TRUE)
  string(REGEX REPLACE "/$" "" _kestrin_standin "${KESTRIN_SERVICE_API_URL}")
elseif(KESTRIN_SERVICE_API_URL MATCHES "^https://[^/]+")
  set(KESTRIN_SERVICE_IS_STANDIN FALSE)
else()
  message(FATAL_ERROR "KESTRIN_SERVICE_API_URL must be an HTTPS address, or http://localhost:PORT for the stand-in: "
                      "${KESTRIN_SERVICE_API_URL}")
endif()

if(KESTRIN_HOSTED_AUTH_URL)
  set(KESTRIN_HOSTED_AUTH_ADDRESS "${KESTRIN_HOSTED_AUTH_URL}")
elseif(KESTRIN_SERVICE_IS_STANDIN)
  set(KESTRIN_HOSTED_AUTH_ADDRESS "${_kestrin_standin}")
else()
  set(KESTRIN_HOSTED_AUTH_ADDRESS "https://auth.kestrin.example")
endif()
if(KESTRIN_ANALYTICS_URL)
  set(KESTRIN_ANALYTICS_ADDRESS "${KESTRIN_ANALYTICS_URL}")
elseif(KESTRIN_SERVICE_IS_STANDIN)
  set(KESTRIN_ANALYTICS_ADDRESS "${_kestrin_standin}/analytics")
else()
  set(KESTRIN_ANALYTICS_ADDRESS "https://analytics.kestrin.example")
endif()
