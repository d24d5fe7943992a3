; The setup's own texts in its six languages (the rest come with NSIS's
; language files). UTF-8: tunvora.nsi includes it with /CHARSET=UTF8.
; Message boxes use the system's button names, so no text names a button.

LangString SecDesktopName ${LANG_ENGLISH} "Desktop shortcut"
LangString SecDesktopName ${LANG_FARSI} "میان‌بر روی میز کار"
LangString SecDesktopName ${LANG_GERMAN} "Desktop-Verknüpfung"
LangString SecDesktopName ${LANG_ARABIC} "اختصار على سطح المكتب"
LangString SecDesktopName ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString SecDesktopName ${LANG_RUSSIAN} "Ярлык на рабочем столе"

LangString SecMainDesc ${LANG_ENGLISH} "Tunvora, its notices and a Start-menu shortcut for all users."
LangString SecMainDesc ${LANG_FARSI} "Tunvora، اطلاعیه‌های آن و یک میان‌بر در منوی Start برای همهٔ کاربران."
LangString SecMainDesc ${LANG_GERMAN} "Tunvora, seine Hinweise und eine Startmenü-Verknüpfung für alle Benutzer."
LangString SecMainDesc ${LANG_ARABIC} "Tunvora وإشعاراته واختصار في قائمة Start لجميع المستخدمين."
LangString SecMainDesc ${LANG_SIMPCHINESE} "Tunvora 及其声明文件，以及所有用户的“开始”菜单快捷方式。"
LangString SecMainDesc ${LANG_RUSSIAN} "Tunvora, её уведомления и ярлык в меню «Пуск» для всех пользователей."

LangString SecDesktopDesc ${LANG_ENGLISH} "A Tunvora shortcut on every user's desktop."
LangString SecDesktopDesc ${LANG_FARSI} "میان‌بر Tunvora روی میز کار همهٔ کاربران."
LangString SecDesktopDesc ${LANG_GERMAN} "Eine Tunvora-Verknüpfung auf dem Desktop aller Benutzer."
LangString SecDesktopDesc ${LANG_ARABIC} "اختصار Tunvora على سطح مكتب كل مستخدم."
LangString SecDesktopDesc ${LANG_SIMPCHINESE} "在每个用户的桌面上放置 Tunvora 快捷方式。"
LangString SecDesktopDesc ${LANG_RUSSIAN} "Ярлык Tunvora на рабочем столе каждого пользователя."

LangString TunvoraClosing ${LANG_ENGLISH} "Asking Tunvora to close…"
LangString TunvoraClosing ${LANG_FARSI} "درخواست بستن Tunvora…"
LangString TunvoraClosing ${LANG_GERMAN} "Tunvora wird zum Beenden aufgefordert…"
LangString TunvoraClosing ${LANG_ARABIC} "جارٍ طلب إغلاق Tunvora…"
LangString TunvoraClosing ${LANG_SIMPCHINESE} "正在请求 Tunvora 退出…"
LangString TunvoraClosing ${LANG_RUSSIAN} "Запрос на закрытие Tunvora…"

LangString TunvoraStillRunning ${LANG_ENGLISH} "Tunvora is still running and did not close when asked. Quit it from its tray menu and try again."
LangString TunvoraStillRunning ${LANG_FARSI} "Tunvora هنوز در حال اجراست و با درخواست بسته نشد. آن را از منوی کنار ساعت ببندید و دوباره تلاش کنید."
LangString TunvoraStillRunning ${LANG_GERMAN} "Tunvora läuft noch und hat sich auf Anfrage nicht beendet. Beenden Sie es über sein Menü im Infobereich und versuchen Sie es erneut."
LangString TunvoraStillRunning ${LANG_ARABIC} "لا يزال Tunvora قيد التشغيل ولم يُغلَق عند طلب ذلك. أغلقه من قائمته بجوار الساعة ثم حاول مرة أخرى."
LangString TunvoraStillRunning ${LANG_SIMPCHINESE} "Tunvora 仍在运行，未能按请求关闭。请从其托盘菜单退出，然后重试。"
LangString TunvoraStillRunning ${LANG_RUSSIAN} "Tunvora всё ещё работает и не закрылась по запросу. Выйдите из неё через её меню в области уведомлений и повторите попытку."

LangString AskRemoveUserData ${LANG_ENGLISH} "Also remove your Tunvora settings, log files and saved sign-in from this computer?$\n$\nIf you keep them, a later installation uses them again."
LangString AskRemoveUserData ${LANG_FARSI} "تنظیمات Tunvora، فایل‌های گزارش و ورود ذخیره‌شدهٔ شما هم از این رایانه پاک شوند؟$\n$\nاگر نگهشان دارید، نصب بعدی دوباره از آن‌ها استفاده می‌کند."
LangString AskRemoveUserData ${LANG_GERMAN} "Auch Ihre Tunvora-Einstellungen, Protokolldateien und die gespeicherte Anmeldung von diesem Computer entfernen?$\n$\nWenn Sie sie behalten, verwendet eine spätere Installation sie wieder."
LangString AskRemoveUserData ${LANG_ARABIC} "هل تريد أيضًا إزالة إعدادات Tunvora وملفات السجل وتسجيل الدخول المحفوظ من هذا الكمبيوتر؟$\n$\nإذا احتفظت بها، فسيستخدمها تثبيت لاحق مرة أخرى."
LangString AskRemoveUserData ${LANG_SIMPCHINESE} "是否同时从这台计算机上删除您的 Tunvora 设置、日志文件和已保存的登录信息？$\n$\n如果保留，以后再次安装时会继续使用它们。"
LangString AskRemoveUserData ${LANG_RUSSIAN} "Удалить также настройки Tunvora, файлы журнала и сохранённый вход с этого компьютера?$\n$\nЕсли их оставить, следующая установка снова будет их использовать."

LangString NeedsAdmin ${LANG_ENGLISH} "Tunvora is installed for all users of this computer: run the setup as an administrator."
LangString NeedsAdmin ${LANG_FARSI} "Tunvora برای همهٔ کاربران این رایانه نصب می‌شود: برنامهٔ نصب را با دسترسی مدیر اجرا کنید."
LangString NeedsAdmin ${LANG_GERMAN} "Tunvora wird für alle Benutzer dieses Computers installiert: Führen Sie das Setup als Administrator aus."
LangString NeedsAdmin ${LANG_ARABIC} "يُثبَّت Tunvora لجميع مستخدمي هذا الكمبيوتر: شغّل برنامج الإعداد كمسؤول."
LangString NeedsAdmin ${LANG_SIMPCHINESE} "Tunvora 将为这台计算机的所有用户安装：请以管理员身份运行安装程序。"
LangString NeedsAdmin ${LANG_RUSSIAN} "Tunvora устанавливается для всех пользователей этого компьютера: запустите установку от имени администратора."
