# Source files compiled alone even in unity builds (paths under the project's
# root): each declares file-local names that another file of its batch
# declares too, or declares a system name its own way.
set(CORVANE_UNITY_ALONE
  src/accounts/AccountListCache.cpp
  src/accounts/AccountLookup.cpp
  src/accounts/AccountNotificationUnit.cpp
  src/accounts/AccountUnit.cpp
  src/accounts/AddressPaths.cpp
  src/accounts/RecipientRules.cpp
  src/groupware/GWFolderList.cpp
  src/groupware/GWFolders.cpp
  src/groupware/GWGroups.cpp
  src/groupware/GWTransactions.cpp
  src/lib/ExprValues.cpp
  src/lib/XMLUnit.cpp
  src/platform/Messages.cpp
  src/platform/NamedMutex.cpp
  src/platform/ProcessIds.cpp
  src/platform/ServiceManager.cpp
  src/platform/SysUtils.cpp
  src/runtime/DataUnitZip.cpp
  src/runtime/ODBCDB.cpp
  src/runtime/SQLiteDB.cpp
  tests/lib/CharsetUnit_test.cpp
  tests/lib/ErrorLines_test.cpp
  tests/lib/MessageFiles_test.cpp
  tests/lib/MimeMessage_test.cpp
  tests/net/HTTPAuthUnit_test.cpp
  tests/versit/VersitConvertUnit_test.cpp
  tests/versit/VersitConvertXMPP_test.cpp
  tests/versit/VersitPeers_test.cpp
)
