<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AboutWindow</name>
    <message>
        <source>About Parlox</source>
        <translation>Über Parlox</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Contact</source>
        <translation>Kontakt</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>&lt;p&gt;Parlox is free software: you may use, study, share and improve it under the &lt;a href=&quot;https://www.gnu.org/licenses/gpl-3.0.html&quot;&gt;GNU General Public License&lt;/a&gt;, version 3 or later.&lt;/p&gt;&lt;p align=&quot;center&quot;&gt;Found a problem, or have an idea that would make Parlox better? Please report it to the people who run your Parlox server, or where you obtained Parlox.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Parlox ist freie Software: Sie dürfen sie unter der &lt;a href=&quot;https://www.gnu.org/licenses/gpl-3.0.html&quot;&gt;GNU General Public License&lt;/a&gt;, Version 3 oder später, benutzen, untersuchen, weitergeben und verbessern.&lt;/p&gt;&lt;p align=&quot;center&quot;&gt;Haben Sie einen Fehler gefunden oder eine Idee, die Parlox besser machen würde? Bitte melden Sie es den Betreibern Ihres Parlox-Servers oder dort, wo Sie Parlox bezogen haben.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Parlox %1, a desktop instant messenger.</source>
        <translation>Parlox %1, ein Sofortnachrichtenprogramm für den Desktop.</translation>
    </message>
    <message>
        <source>Qt %1 (built with %2)
OpenSSL: %3
Data directory: %4</source>
        <translation>Qt %1 (erstellt mit %2)
OpenSSL: %3
Datenordner: %4</translation>
    </message>
    <message>
        <source>none</source>
        <translation>keiner</translation>
    </message>
    <message>
        <source>This program is free software: you can redistribute it and/or modify it under the terms of the GNU General Public License as published by the Free Software Foundation, either version 3 of the License, or (at your option) any later version (GPL-3.0-or-later).</source>
        <translation>Dieses Programm ist freie Software: Sie können es unter den Bedingungen der GNU General Public License, wie von der Free Software Foundation veröffentlicht, weitergeben und/oder verändern, entweder gemäß Version 3 der Lizenz oder (nach Ihrer Wahl) jeder späteren Version (GPL-3.0-or-later).</translation>
    </message>
    <message>
        <source>This program is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public License for more details.</source>
        <translation>Dieses Programm wird in der Hoffnung verbreitet, dass es nützlich ist, aber OHNE JEDE GEWÄHRLEISTUNG; sogar ohne die implizite Gewährleistung der MARKTFÄHIGKEIT oder EIGNUNG FÜR EINEN BESTIMMTEN ZWECK. Einzelheiten finden Sie in der GNU General Public License.</translation>
    </message>
    <message>
        <source>Icons:</source>
        <translation>Symbole:</translation>
    </message>
    <message>
        <source>Emoji graphics: Twemoji 2.5.1, copyright Twitter, Inc. and other contributors, licensed CC-BY 4.0 (https://creativecommons.org/licenses/by/4.0/).</source>
        <translation>Emoji-Grafiken: Twemoji 2.5.1, Copyright Twitter, Inc. und weitere Mitwirkende, lizenziert unter CC-BY 4.0 (https://creativecommons.org/licenses/by/4.0/).</translation>
    </message>
</context>
<context>
    <name>AccountInfoDialog</name>
    <message>
        <source>Account Information</source>
        <translation>Kontoinformationen</translation>
    </message>
    <message>
        <source>Online</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>Remarks:</source>
        <translation>Notiz:</translation>
    </message>
    <message>
        <source>Offline message:</source>
        <translation>Abwesenheitsnachricht:</translation>
    </message>
    <message>
        <source>Remarks</source>
        <translation>Notiz</translation>
    </message>
    <message>
        <source>Edit or save the remarks</source>
        <translation>Notiz bearbeiten oder speichern</translation>
    </message>
    <message>
        <source>Offline message</source>
        <translation>Abwesenheitsnachricht</translation>
    </message>
    <message>
        <source>Edit or save the offline message</source>
        <translation>Abwesenheitsnachricht bearbeiten oder speichern</translation>
    </message>
    <message>
        <source>My Info - %1</source>
        <translation>Meine Informationen – %1</translation>
    </message>
    <message>
        <source>Friend Info - %1</source>
        <translation>Informationen zu Kontakt – %1</translation>
    </message>
</context>
<context>
    <name>ClientLoader</name>
    <message>
        <source>It has no entry %1.</source>
        <translation>Ihm fehlt der Einstieg %1.</translation>
    </message>
    <message>
        <source>It belongs to another version of Parlox.</source>
        <translation>Er gehört zu einer anderen Version von Parlox.</translation>
    </message>
    <message>
        <source>Parlox cannot start</source>
        <translation>Parlox kann nicht starten</translation>
    </message>
    <message>
        <source>Parlox cannot load its part %1:
%2

Please reinstall Parlox.</source>
        <translation>Parlox kann seinen Teil %1 nicht laden:
%2

Bitte installieren Sie Parlox neu.</translation>
    </message>
</context>
<context>
    <name>ComposerSpelling</name>
    <message>
        <source>No suggestions</source>
        <translation>Keine Vorschläge</translation>
    </message>
    <message>
        <source>Add &quot;%1&quot; to dictionary</source>
        <translation>„%1“ zum Wörterbuch hinzufügen</translation>
    </message>
</context>
<context>
    <name>DataDirectory</name>
    <message>
        <source>The folder %1 cannot be created.</source>
        <translation>Der Ordner %1 kann nicht angelegt werden.</translation>
    </message>
    <message>
        <source>Parlox cannot write in the folder %1.</source>
        <translation>Parlox kann nicht in den Ordner %1 schreiben.</translation>
    </message>
    <message>
        <source>Parlox cannot write in the data directory chosen in the settings (%1). Your conversations were saved where they were loaded from instead: %2.</source>
        <translation>Parlox kann nicht in den in den Einstellungen gewählten Datenordner (%1) schreiben. Ihre Unterhaltungen wurden stattdessen dort gespeichert, wo sie geladen wurden: %2.</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>New message</source>
        <translation>Neue Nachricht</translation>
    </message>
    <message>
        <source>Message from %1</source>
        <translation>Nachricht von %1</translation>
    </message>
    <message>
        <source>Friend request</source>
        <translation>Kontaktanfrage</translation>
    </message>
    <message>
        <source>%1 wants to add you as a friend</source>
        <translation>%1 möchte Sie als Kontakt hinzufügen</translation>
    </message>
    <message>
        <source>Friend removed</source>
        <translation>Kontakt entfernt</translation>
    </message>
    <message>
        <source>%1 removed you from the friend list</source>
        <translation>%1 hat Sie aus der Kontaktliste entfernt</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Öffnen</translation>
    </message>
    <message>
        <source>Friend request declined</source>
        <translation>Freundschaftsanfrage abgelehnt</translation>
    </message>
    <message>
        <source>%1 declined your friend request</source>
        <translation>%1 hat Ihre Freundschaftsanfrage abgelehnt</translation>
    </message>
</context>
<context>
    <name>EditableLabel</name>
    <message>
        <source>Form</source>
        <translation>Formular</translation>
    </message>
    <message>
        <source>Edit / save</source>
        <translation>Bearbeiten / Speichern</translation>
    </message>
    <message>
        <source>Edit or save</source>
        <translation>Bearbeiten oder speichern</translation>
    </message>
</context>
<context>
    <name>EmoticonChooser</name>
    <message>
        <source>Form</source>
        <translation>Formular</translation>
    </message>
    <message>
        <source>Recent emoji</source>
        <translation>Zuletzt verwendete Emoji</translation>
    </message>
    <message>
        <source>Show all emoji</source>
        <translation>Alle Emoji zeigen</translation>
    </message>
    <message>
        <source>▼</source>
        <translation>▼</translation>
    </message>
    <message>
        <source>Search emoji</source>
        <translation>Emoji suchen</translation>
    </message>
    <message>
        <source>Emoji</source>
        <translation>Emoji</translation>
    </message>
    <message>
        <source>Emoji groups</source>
        <translation>Emoji-Gruppen</translation>
    </message>
</context>
<context>
    <name>FindBar</name>
    <message>
        <source>Find in this conversation</source>
        <translation>In diesem Gespräch suchen</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>Zurück</translation>
    </message>
    <message>
        <source>Earlier match (Shift+Enter)</source>
        <translation>Früherer Treffer (Umschalt+Eingabe)</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Weiter</translation>
    </message>
    <message>
        <source>Later match (Enter)</source>
        <translation>Späterer Treffer (Eingabe)</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Close (Escape)</source>
        <translation>Schließen (Esc)</translation>
    </message>
    <message>
        <source>Date to go to</source>
        <translation>Datum, zu dem gesprungen wird</translation>
    </message>
    <message>
        <source>Go to date</source>
        <translation>Zum Datum</translation>
    </message>
    <message>
        <source>The first message of that day or later</source>
        <translation>Die erste Nachricht dieses Tages oder danach</translation>
    </message>
    <message>
        <source>Not found</source>
        <translation>Nicht gefunden</translation>
    </message>
    <message numerus="yes">
        <source>%n shown</source>
        <translation>
            <numerusform>%n angezeigt</numerusform>
            <numerusform>%n angezeigt</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ImageViewer</name>
    <message>
        <source>Fit</source>
        <translation>Einpassen</translation>
    </message>
    <message>
        <source>Show the whole image in the window, or at its own size (F)</source>
        <translation>Das ganze Bild im Fenster zeigen oder in seiner eigenen Größe (F)</translation>
    </message>
    <message>
        <source>Fit to window</source>
        <translation>In das Fenster einpassen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Close the image (Esc)</source>
        <translation>Das Bild schließen (Esc)</translation>
    </message>
    <message>
        <source>%1 - Parlox</source>
        <translation>%1 – Parlox</translation>
    </message>
</context>
<context>
    <name>LoginWindow</name>
    <message>
        <source>Parlox</source>
        <translation>Parlox</translation>
    </message>
    <message>
        <source>Network settings</source>
        <translation>Netzwerkeinstellungen</translation>
    </message>
    <message>
        <source>Account ID:</source>
        <translation>Konto-ID:</translation>
    </message>
    <message>
        <source>1 to 8 digits</source>
        <translation>1 bis 8 Ziffern</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Network error</source>
        <translation>Netzwerkfehler</translation>
    </message>
    <message>
        <source>Parlox cannot connect to the specified servers. Please check your configuration, or try again later.</source>
        <translation>Parlox kann keine Verbindung zu den angegebenen Servern herstellen. Bitte prüfen Sie Ihre Einstellungen oder versuchen Sie es später erneut.</translation>
    </message>
    <message>
        <source>Version not supported</source>
        <translation>Version nicht unterstützt</translation>
    </message>
    <message>
        <source>This version of Parlox is no longer supported by the server. Please update to a newer version.</source>
        <translation>Diese Version von Parlox wird vom Server nicht mehr unterstützt. Bitte aktualisieren Sie auf eine neuere Version.</translation>
    </message>
    <message>
        <source>Incorrect ID format</source>
        <translation>Ungültige Konto-ID</translation>
    </message>
    <message>
        <source>The account ID that you provided should have a length between 1 and 8, and contain only digits.</source>
        <translation>Die angegebene Konto-ID muss 1 bis 8 Zeichen lang sein und darf nur Ziffern enthalten.</translation>
    </message>
    <message>
        <source>Incorrect password format</source>
        <translation>Ungültiges Passwort</translation>
    </message>
    <message>
        <source>The password that you provided should have a length between 1 and 16, and contain only letters (A-Z, a-z) and digits.</source>
        <translation>Das angegebene Passwort muss 1 bis 16 Zeichen lang sein und darf nur Buchstaben (A–Z, a–z) und Ziffern enthalten.</translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>The account ID or password that you provided do not match. Please try again.</source>
        <translation>Konto-ID und Passwort passen nicht zusammen. Bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Unknown error occurred</source>
        <translation>Unbekannter Fehler</translation>
    </message>
    <message>
        <source>Parlox encountered an unknown error.
You may need to check program integrity, or report this error to the developers.</source>
        <translation>In Parlox ist ein unbekannter Fehler aufgetreten.
Prüfen Sie gegebenenfalls die Programminstallation oder melden Sie den Fehler den Entwicklern.</translation>
    </message>
    <message>
        <source>Logging in...</source>
        <translation>Anmeldung läuft …</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Server unavailable</source>
        <translation>Server nicht verfügbar</translation>
    </message>
    <message>
        <source>The server cannot store data right now. Try again later.</source>
        <translation>Der Server kann gerade keine Daten speichern. Versuchen Sie es später noch einmal.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Parlox</source>
        <translation>Parlox</translation>
    </message>
    <message>
        <source>Tab 1</source>
        <translation>Reiter 1</translation>
    </message>
    <message>
        <source>Edit text style</source>
        <translation>Textstil bearbeiten</translation>
    </message>
    <message>
        <source>Text format</source>
        <translation>Textformat</translation>
    </message>
    <message>
        <source>T</source>
        <translation>T</translation>
    </message>
    <message>
        <source>Insert emoticons</source>
        <translation>Emoticons einfügen</translation>
    </message>
    <message>
        <source>Insert emoji</source>
        <translation>Emoji einfügen</translation>
    </message>
    <message>
        <source>Font family</source>
        <translation>Schriftart</translation>
    </message>
    <message>
        <source>Font size</source>
        <translation>Schriftgröße</translation>
    </message>
    <message>
        <source>8</source>
        <translation>8</translation>
    </message>
    <message>
        <source>9</source>
        <translation>9</translation>
    </message>
    <message>
        <source>10</source>
        <translation>10</translation>
    </message>
    <message>
        <source>11</source>
        <translation>11</translation>
    </message>
    <message>
        <source>12</source>
        <translation>12</translation>
    </message>
    <message>
        <source>14</source>
        <translation>14</translation>
    </message>
    <message>
        <source>16</source>
        <translation>16</translation>
    </message>
    <message>
        <source>20</source>
        <translation>20</translation>
    </message>
    <message>
        <source>28</source>
        <translation>28</translation>
    </message>
    <message>
        <source>44</source>
        <translation>44</translation>
    </message>
    <message>
        <source>Font color</source>
        <translation>Schriftfarbe</translation>
    </message>
    <message>
        <source>Font style</source>
        <translation>Schriftschnitt</translation>
    </message>
    <message>
        <source>A</source>
        <translation>A</translation>
    </message>
    <message>
        <source>Text align mode</source>
        <translation>Textausrichtung wählen</translation>
    </message>
    <message>
        <source>Text alignment</source>
        <translation>Textausrichtung</translation>
    </message>
    <message>
        <source>Send image</source>
        <translation>Bild senden</translation>
    </message>
    <message>
        <source>Send file</source>
        <translation>Datei senden</translation>
    </message>
    <message>
        <source>Send message</source>
        <translation>Nachricht senden</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Senden</translation>
    </message>
    <message>
        <source>Choose the send key</source>
        <translation>Sendetaste wählen</translation>
    </message>
    <message>
        <source>Send key</source>
        <translation>Sendetaste</translation>
    </message>
    <message>
        <source>▼</source>
        <translation>▼</translation>
    </message>
    <message>
        <source>Set your online state</source>
        <translation>Ihren Online-Status setzen</translation>
    </message>
    <message>
        <source>Main menu</source>
        <translation>Hauptmenü</translation>
    </message>
    <message>
        <source>Friends</source>
        <translation>Kontakte</translation>
    </message>
    <message>
        <source>Search or add friend</source>
        <translation>Kontakt suchen oder hinzufügen</translation>
    </message>
    <message>
        <source>Type an account ID to find a friend or add a new one</source>
        <translation>Geben Sie eine Konto-ID ein, um einen Kontakt zu finden oder einen neuen hinzuzufügen</translation>
    </message>
    <message>
        <source>&lt;span style=&quot; color:#a0a0a0;&quot;&gt;&lt;i&gt;Search / add friend...&lt;/i&gt;&lt;/span&gt;</source>
        <translation>&lt;span style=&quot; color:#a0a0a0;&quot;&gt;&lt;i&gt;Kontakt suchen / hinzufügen …&lt;/i&gt;&lt;/span&gt;</translation>
    </message>
    <message>
        <source>Add new friend</source>
        <translation>Neuen Kontakt hinzufügen</translation>
    </message>
    <message>
        <source>Add friend</source>
        <translation>Kontakt hinzufügen</translation>
    </message>
    <message>
        <source>Ctrl+S</source>
        <translation>Ctrl+S</translation>
    </message>
    <message>
        <source>Notices</source>
        <translation>Hinweise</translation>
    </message>
    <message>
        <source>Close this conversation (Ctrl+W)</source>
        <translation>Diese Unterhaltung schließen (Strg+W)</translation>
    </message>
    <message>
        <source>Close this conversation</source>
        <translation>Diese Unterhaltung schließen</translation>
    </message>
    <message>
        <source>Parlox is already running</source>
        <translation>Parlox läuft bereits</translation>
    </message>
    <message>
        <source>Parlox is already running for %1 on this computer.
Use the window that is open; this one will close.</source>
        <translation>Parlox läuft auf diesem Computer bereits für %1.
Benutzen Sie das geöffnete Fenster; dieses wird geschlossen.</translation>
    </message>
    <message>
        <source>No data directory</source>
        <translation>Kein Datenordner</translation>
    </message>
    <message>
        <source>Parlox cannot use its data directory (%1).
Conversations and drafts of this session will not be kept.</source>
        <translation>Parlox kann seinen Datenordner (%1) nicht benutzen.
Unterhaltungen und Entwürfe dieser Sitzung werden nicht aufbewahrt.</translation>
    </message>
    <message>
        <source>Conversation history damaged</source>
        <translation>Gesprächsverlauf beschädigt</translation>
    </message>
    <message>
        <source>The conversation history could not be read.</source>
        <translation>Der Gesprächsverlauf konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>The conversation history could not be read. The damaged file was kept as:
%1
Parlox starts with an empty history.</source>
        <translation>Der Gesprächsverlauf konnte nicht gelesen werden. Die beschädigte Datei wurde aufbewahrt als:
%1
Parlox beginnt mit einem leeren Verlauf.</translation>
    </message>
    <message>
        <source>Session with %1</source>
        <translation>Unterhaltung mit %1</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>About Parlox</source>
        <translation>Über Parlox</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Parlox error</source>
        <translation>Parlox-Fehler</translation>
    </message>
    <message>
        <source>Cannot set online state.</source>
        <translation>Der Online-Status kann nicht gesetzt werden.</translation>
    </message>
    <message>
        <source>Messages still being sent</source>
        <translation>Nachrichten werden noch gesendet</translation>
    </message>
    <message numerus="yes">
        <source>%n message(s) are still being sent. If you quit now they are kept as failed and you can send them again later.
Quit anyway?</source>
        <translation>
            <numerusform>%n Nachricht wird noch gesendet. Wenn Sie jetzt beenden, wird sie als nicht gesendet aufbewahrt und Sie können sie später erneut senden.
Trotzdem beenden?</numerusform>
            <numerusform>%n Nachrichten werden noch gesendet. Wenn Sie jetzt beenden, werden sie als nicht gesendet aufbewahrt und Sie können sie später erneut senden.
Trotzdem beenden?</numerusform>
        </translation>
    </message>
    <message>
        <source>Exit Parlox</source>
        <translation>Parlox beenden</translation>
    </message>
    <message>
        <source>Do you really want to quit Parlox?</source>
        <translation>Möchten Sie Parlox wirklich beenden?</translation>
    </message>
    <message numerus="yes">
        <source>%n message(s) are still being sent and will be marked as failed.</source>
        <translation>
            <numerusform>%n Nachricht wird noch gesendet und wird als nicht gesendet markiert.</numerusform>
            <numerusform>%n Nachrichten werden noch gesendet und werden als nicht gesendet markiert.</numerusform>
        </translation>
    </message>
    <message>
        <source>History kept in place</source>
        <translation>Verlauf bleibt am bisherigen Ort</translation>
    </message>
    <message>
        <source>Cannot save history</source>
        <translation>Verlauf kann nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Parlox cannot write the conversation history in %1.
New messages are kept in memory and saved again later.</source>
        <translation>Parlox kann den Gesprächsverlauf nicht in %1 schreiben.
Neue Nachrichten bleiben im Speicher und werden später erneut gespeichert.</translation>
    </message>
    <message>
        <source>Parlox cannot write the conversation history in %1.
Free some space or check the permissions, then retry. If you quit anyway, the messages of this session are lost.</source>
        <translation>Parlox kann den Gesprächsverlauf nicht in %1 schreiben.
Geben Sie Speicherplatz frei oder prüfen Sie die Zugriffsrechte und versuchen Sie es dann erneut. Wenn Sie trotzdem beenden, gehen die Nachrichten dieser Sitzung verloren.</translation>
    </message>
    <message>
        <source>Quit anyway</source>
        <translation>Trotzdem beenden</translation>
    </message>
    <message>
        <source>Bold</source>
        <translation>Fett</translation>
    </message>
    <message>
        <source>Italic</source>
        <translation>Kursiv</translation>
    </message>
    <message>
        <source>Underline</source>
        <translation>Unterstrichen</translation>
    </message>
    <message>
        <source>Strikeout</source>
        <translation>Durchgestrichen</translation>
    </message>
    <message>
        <source>Overline</source>
        <translation>Überstrichen</translation>
    </message>
    <message>
        <source>Align left</source>
        <translation>Linksbündig</translation>
    </message>
    <message>
        <source>Center</source>
        <translation>Zentriert</translation>
    </message>
    <message>
        <source>Align right</source>
        <translation>Rechtsbündig</translation>
    </message>
    <message>
        <source>Send with Enter</source>
        <translation>Mit Eingabetaste senden</translation>
    </message>
    <message>
        <source>Send with Ctrl+Enter</source>
        <translation>Mit Strg+Eingabetaste senden</translation>
    </message>
    <message>
        <source>Please log in first</source>
        <translation>Bitte zuerst anmelden</translation>
    </message>
    <message>
        <source>You are offline. Go online to send messages.</source>
        <translation>Sie sind offline. Gehen Sie online, um Nachrichten zu senden.</translation>
    </message>
    <message>
        <source>Unable to send message</source>
        <translation>Nachricht kann nicht gesendet werden</translation>
    </message>
    <message>
        <source>%1 is not your friend.
Please add %1 to your friend list before sending any message.</source>
        <translation>%1 ist nicht in Ihren Kontakten.
Bitte fügen Sie %1 Ihrer Kontaktliste hinzu, bevor Sie eine Nachricht senden.</translation>
    </message>
    <message>
        <source>Cannot send message</source>
        <translation>Nachricht kann nicht gesendet werden</translation>
    </message>
    <message>
        <source>Parlox cannot send messages right now. Please try again in a moment.</source>
        <translation>Parlox kann gerade keine Nachrichten senden. Bitte versuchen Sie es gleich noch einmal.</translation>
    </message>
    <message>
        <source>Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)</source>
        <translation>Bilder (*.png *.jpg *.jpeg *.gif *.bmp *.webp)</translation>
    </message>
    <message>
        <source>PNG images (*.png)</source>
        <translation>PNG-Bilder (*.png)</translation>
    </message>
    <message>
        <source>JPEG images (*.jpg *.jpeg)</source>
        <translation>JPEG-Bilder (*.jpg *.jpeg)</translation>
    </message>
    <message>
        <source>GIF images (*.gif)</source>
        <translation>GIF-Bilder (*.gif)</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Cannot send file</source>
        <translation>Datei kann nicht gesendet werden</translation>
    </message>
    <message>
        <source>%1 is not a readable file.</source>
        <translation>%1 ist keine lesbare Datei.</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>Datei zu groß</translation>
    </message>
    <message>
        <source>%1 is %2; the server accepts files of up to %3.</source>
        <translation>%1 ist %2 groß; der Server nimmt Dateien bis %3 an.</translation>
    </message>
    <message>
        <source>Parlox cannot send a file with this name:
%1</source>
        <translation>Parlox kann keine Datei mit diesem Namen senden:
%1</translation>
    </message>
    <message>
        <source>Friend request sent</source>
        <translation>Kontaktanfrage gesendet</translation>
    </message>
    <message>
        <source>Your friend request has been sent.
Please wait for the response from %1.</source>
        <translation>Ihre Kontaktanfrage wurde gesendet.
Bitte warten Sie auf die Antwort von %1.</translation>
    </message>
    <message>
        <source>Adding friend failed</source>
        <translation>Kontakt nicht hinzugefügt</translation>
    </message>
    <message>
        <source>Cannot add %1 to your friend list.</source>
        <translation>%1 kann nicht zu Ihrer Kontaktliste hinzugefügt werden.</translation>
    </message>
    <message>
        <source>Removing friend failed</source>
        <translation>Kontakt nicht entfernt</translation>
    </message>
    <message>
        <source>Cannot remove %1 from your friend list.</source>
        <translation>%1 kann nicht aus Ihrer Kontaktliste entfernt werden.</translation>
    </message>
    <message>
        <source>Cannot add %1 to your friend list: the server could not be reached.</source>
        <translation>%1 kann nicht zu Ihrer Kontaktliste hinzugefügt werden: Der Server ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>Cannot remove %1 from your friend list: the server could not be reached.</source>
        <translation>%1 kann nicht aus Ihrer Kontaktliste entfernt werden: Der Server ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not an account ID: an ID has 1 to 8 digits.</source>
        <translation>„%1“ ist keine Konto-ID: Eine ID hat 1 bis 8 Ziffern.</translation>
    </message>
    <message>
        <source>That is your own account ID.</source>
        <translation>Das ist Ihre eigene Konto-ID.</translation>
    </message>
    <message>
        <source>Do you want to add %1 as friend?</source>
        <translation>Möchten Sie %1 als Kontakt hinzufügen?</translation>
    </message>
    <message>
        <source>Cannot add %1 to your friend list: you are not logged in.</source>
        <translation>%1 kann nicht zu Ihrer Kontaktliste hinzugefügt werden: Sie sind nicht angemeldet.</translation>
    </message>
    <message>
        <source>Open conversation</source>
        <translation>Unterhaltung öffnen</translation>
    </message>
    <message>
        <source>Remove this friend</source>
        <translation>Diesen Kontakt entfernen</translation>
    </message>
    <message>
        <source>View information</source>
        <translation>Informationen anzeigen</translation>
    </message>
    <message>
        <source>Remove a friend</source>
        <translation>Kontakt entfernen</translation>
    </message>
    <message>
        <source>Do you really want to remove %1 from your friend list?</source>
        <translation>Möchten Sie %1 wirklich aus Ihrer Kontaktliste entfernen?</translation>
    </message>
    <message>
        <source>Cannot remove %1 from your friend list: you are not logged in.</source>
        <translation>%1 kann nicht aus Ihrer Kontaktliste entfernt werden: Sie sind nicht angemeldet.</translation>
    </message>
    <message>
        <source>New friend request</source>
        <translation>Neue Kontaktanfrage</translation>
    </message>
    <message>
        <source>%1 wants to add you as friend. Do you accept this request?</source>
        <translation>%1 möchte Sie als Kontakt hinzufügen. Nehmen Sie die Anfrage an?</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>Annehmen</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>Decide later</source>
        <translation>Später entscheiden</translation>
    </message>
    <message>
        <source>Friend removed</source>
        <translation>Kontakt entfernt</translation>
    </message>
    <message>
        <source>%1 removed you from their friend list.</source>
        <translation>%1 hat Sie aus der eigenen Kontaktliste entfernt.</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>Nachrichten</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Nachricht</translation>
    </message>
    <message>
        <source>Message from %1</source>
        <translation>Nachricht von %1</translation>
    </message>
    <message>
        <source>Open link</source>
        <translation>Link öffnen</translation>
    </message>
    <message>
        <source>Open this address in your browser or mail program?

%1</source>
        <translation>Diese Adresse im Browser oder E-Mail-Programm öffnen?

%1</translation>
    </message>
    <message>
        <source>File not opened</source>
        <translation>Datei nicht geöffnet</translation>
    </message>
    <message>
        <source>Connection to the server lost; reconnecting…</source>
        <translation>Verbindung zum Server verloren; neuer Versuch läuft …</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Parlox - disconnected</source>
        <translation>Parlox – getrennt</translation>
    </message>
    <message>
        <source>Cannot save keys</source>
        <translation>Schlüssel können nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Parlox cannot write the keys of your conversations to %1.
They are kept in memory and saved again later.</source>
        <translation>Parlox kann die Schlüssel Ihrer Gespräche nicht nach %1 schreiben.
Sie bleiben im Speicher und werden später erneut gespeichert.</translation>
    </message>
    <message>
        <source>Parlox cannot write the keys of your conversations to %1.
Free some space or check the permissions, then retry. If you quit anyway, the keys made in this session are lost.</source>
        <translation>Parlox kann die Schlüssel Ihrer Gespräche nicht nach %1 schreiben.
Geben Sie Speicherplatz frei oder prüfen Sie die Zugriffsrechte und versuchen Sie es dann erneut. Wenn Sie trotzdem beenden, gehen die in dieser Sitzung erzeugten Schlüssel verloren.</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1 (%2)</translation>
    </message>
    <message numerus="yes">
        <source>%n unread message(s)</source>
        <translation>
            <numerusform>%n ungelesene Nachricht</numerusform>
            <numerusform>%n ungelesene Nachrichten</numerusform>
        </translation>
    </message>
    <message>
        <source>No program is set up to open &quot;%1&quot;.

Show the folder that holds it?</source>
        <translation>Für „%1“ ist kein Programm zum Öffnen eingerichtet.

Den Ordner zeigen, der die Datei enthält?</translation>
    </message>
    <message>
        <source>Parlox opens only pictures, documents, sound and video sent to you, and only when the file&apos;s name and contents agree:
%1

Show the folder that holds it?</source>
        <translation>Parlox öffnet nur Bilder, Dokumente, Ton und Video, die Ihnen geschickt wurden, und nur, wenn Name und Inhalt der Datei übereinstimmen:
%1

Den Ordner zeigen, der die Datei enthält?</translation>
    </message>
    <message>
        <source>Set status message…</source>
        <translation>Statusnachricht festlegen …</translation>
    </message>
    <message>
        <source>Status message</source>
        <translation>Statusnachricht</translation>
    </message>
    <message>
        <source>Message your friends see with your state:</source>
        <translation>Nachricht, die Ihre Freunde mit Ihrem Status sehen:</translation>
    </message>
    <message>
        <source>Friend request declined</source>
        <translation>Freundschaftsanfrage abgelehnt</translation>
    </message>
    <message>
        <source>%1 declined your friend request.</source>
        <translation>%1 hat Ihre Freundschaftsanfrage abgelehnt.</translation>
    </message>
    <message>
        <source>%1 is not a file on this computer. Only files on this computer can be sent.</source>
        <translation>%1 ist keine Datei auf diesem Computer. Nur Dateien auf diesem Computer können gesendet werden.</translation>
    </message>
    <message>
        <source>Cannot send image</source>
        <translation>Bild kann nicht gesendet werden</translation>
    </message>
    <message>
        <source>Parlox could not store the pasted image to send it.</source>
        <translation>Parlox konnte das eingefügte Bild nicht speichern, um es zu senden.</translation>
    </message>
</context>
<context>
    <name>MessageContent</name>
    <message>
        <source>[Part of this message could not be read: an attachment arrived damaged.]</source>
        <translation>[Ein Teil dieser Nachricht konnte nicht gelesen werden: Ein Anhang kam beschädigt an.]</translation>
    </message>
    <message>
        <source>[Part of this message could not be read: the file &quot;%1&quot; arrived damaged.]</source>
        <translation>[Ein Teil dieser Nachricht konnte nicht gelesen werden: Die Datei „%1“ kam beschädigt an.]</translation>
    </message>
</context>
<context>
    <name>MessageLayout</name>
    <message>
        <source>Today</source>
        <translation>Heute</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>Gestern</translation>
    </message>
    <message>
        <source>dddd, d MMMM</source>
        <translation>dddd, d. MMMM</translation>
    </message>
    <message>
        <source>d MMMM yyyy</source>
        <translation>d. MMMM yyyy</translation>
    </message>
</context>
<context>
    <name>MessageRenderer</name>
    <message>
        <source>Sending…</source>
        <translation>Wird gesendet …</translation>
    </message>
    <message>
        <source>Not sent</source>
        <translation>Nicht gesendet</translation>
    </message>
    <message>
        <source>Resend</source>
        <translation>Erneut senden</translation>
    </message>
    <message>
        <source>Show more</source>
        <translation>Mehr zeigen</translation>
    </message>
</context>
<context>
    <name>OnlineStateView</name>
    <message>
        <source>Online</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>Busy</source>
        <translation>Beschäftigt</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Unsichtbar</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
</context>
<context>
    <name>PasswordChangeDialog</name>
    <message>
        <source>Modify account password</source>
        <translation>Kontopasswort ändern</translation>
    </message>
    <message>
        <source>Old password:</source>
        <translation>Altes Passwort:</translation>
    </message>
    <message>
        <source>New password:</source>
        <translation>Neues Passwort:</translation>
    </message>
    <message>
        <source>Repeat new password:</source>
        <translation>Neues Passwort wiederholen:</translation>
    </message>
    <message>
        <source>A password has 1 to 16 characters: letters A-Z, a-z and digits.</source>
        <translation>Ein Passwort hat 1 bis 16 Zeichen: Buchstaben A–Z, a–z und Ziffern.</translation>
    </message>
    <message>
        <source>Enter your current password.</source>
        <translation>Geben Sie Ihr jetziges Passwort ein.</translation>
    </message>
    <message>
        <source>The old password cannot be right: it breaks the password rule.</source>
        <translation>Das alte Passwort kann nicht stimmen: Es verletzt die Passwortregel.</translation>
    </message>
    <message>
        <source>Enter the new password.</source>
        <translation>Geben Sie das neue Passwort ein.</translation>
    </message>
    <message>
        <source>The new password breaks the password rule.</source>
        <translation>Das neue Passwort verletzt die Passwortregel.</translation>
    </message>
    <message>
        <source>The two new passwords differ.</source>
        <translation>Die beiden neuen Passwörter sind verschieden.</translation>
    </message>
    <message>
        <source>The new password is the same as the old one.</source>
        <translation>Das neue Passwort ist dasselbe wie das alte.</translation>
    </message>
</context>
<context>
    <name>PreferenceDialog</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Allgemein</translation>
    </message>
    <message>
        <source>User data directory:</source>
        <translation>Datenordner:</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>Customized</source>
        <translation>Eigener</translation>
    </message>
    <message>
        <source>Choose customized path</source>
        <translation>Eigenen Ordner wählen</translation>
    </message>
    <message>
        <source>Security</source>
        <translation>Sicherheit</translation>
    </message>
    <message>
        <source>Account password: </source>
        <translation>Kontopasswort: </translation>
    </message>
    <message>
        <source>Modify</source>
        <translation>Ändern</translation>
    </message>
    <message>
        <source>Set user data directory</source>
        <translation>Datenordner festlegen</translation>
    </message>
    <message>
        <source>Data directory not changed</source>
        <translation>Datenordner nicht geändert</translation>
    </message>
    <message>
        <source>Your conversations stay in %1.</source>
        <translation>Ihre Unterhaltungen bleiben in %1.</translation>
    </message>
    <message>
        <source>Replace saved conversations?</source>
        <translation>Gespeicherte Unterhaltungen ersetzen?</translation>
    </message>
    <message>
        <source>The folder %1 already holds saved conversations of account %2.
When Parlox closes, it saves the conversations of this session there, and they replace that history.

Use this folder anyway?</source>
        <translation>Der Ordner %1 enthält bereits gespeicherte Unterhaltungen des Kontos %2.
Beim Beenden speichert Parlox die Unterhaltungen dieser Sitzung dort, und sie ersetzen diesen Verlauf.

Diesen Ordner trotzdem verwenden?</translation>
    </message>
    <message>
        <source>Password not changed</source>
        <translation>Passwort nicht geändert</translation>
    </message>
    <message>
        <source>A password has 1 to 16 characters: letters A-Z, a-z and digits.</source>
        <translation>Ein Passwort hat 1 bis 16 Zeichen: Buchstaben A–Z, a–z und Ziffern.</translation>
    </message>
    <message>
        <source>The request could not be sent to the server. Check that you are logged in and connected, then try again.</source>
        <translation>Die Anfrage konnte nicht an den Server gesendet werden. Prüfen Sie, ob Sie angemeldet und verbunden sind, und versuchen Sie es dann erneut.</translation>
    </message>
    <message>
        <source>Password changed</source>
        <translation>Passwort geändert</translation>
    </message>
    <message>
        <source>Password is successfully changed. Please log in again with your new password.</source>
        <translation>Das Passwort wurde geändert. Bitte melden Sie sich mit Ihrem neuen Passwort erneut an.</translation>
    </message>
    <message>
        <source>The server refused the change. Check the old password, then try again.</source>
        <translation>Der Server hat die Änderung abgelehnt. Prüfen Sie das alte Passwort und versuchen Sie es dann erneut.</translation>
    </message>
    <message>
        <source>The server no longer supports this version of Parlox. The password was not changed.</source>
        <translation>Der Server unterstützt diese Version von Parlox nicht mehr. Das Passwort wurde nicht geändert.</translation>
    </message>
    <message>
        <source>The server&apos;s answer did not arrive.</source>
        <translation>Die Antwort des Servers ist nicht angekommen.</translation>
    </message>
    <message>
        <source>The server&apos;s answer could not be read.</source>
        <translation>Die Antwort des Servers konnte nicht gelesen werden.</translation>
    </message>
    <message>
        <source>The password may or may not have been changed: if the new one does not work at your next log-in, use the old one.</source>
        <translation>Das Passwort wurde vielleicht geändert, vielleicht auch nicht: Wenn das neue bei der nächsten Anmeldung nicht funktioniert, verwenden Sie das alte.</translation>
    </message>
    <message>
        <source>Password change failed</source>
        <translation>Passwortänderung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Check spelling while typing</source>
        <translation>Rechtschreibung beim Tippen prüfen</translation>
    </message>
    <message>
        <source>No spelling dictionary is installed: nothing is checked for now.</source>
        <translation>Es ist kein Wörterbuch für die Rechtschreibprüfung installiert: Vorerst wird nichts geprüft.</translation>
    </message>
</context>
<context>
    <name>Sanitizer</name>
    <message>
        <source>View the file</source>
        <translation>Datei ansehen</translation>
    </message>
    <message>
        <source>View the image</source>
        <translation>Bild ansehen</translation>
    </message>
    <message>
        <source>You sent file &quot;%1&quot; to him/her.</source>
        <translation>Sie haben die Datei „%1“ gesendet.</translation>
    </message>
    <message>
        <source>He/she sent file &quot;%1&quot; to you.</source>
        <translation>Ihnen wurde die Datei „%1“ gesendet.</translation>
    </message>
    <message>
        <source>The file &quot;%1&quot; is no longer available.</source>
        <translation>Die Datei „%1“ ist nicht mehr vorhanden.</translation>
    </message>
    <message>
        <source>Show image</source>
        <translation>Bild anzeigen</translation>
    </message>
</context>
<context>
    <name>SearchDialog</name>
    <message>
        <source>Search all conversations</source>
        <translation>Alle Gespräche durchsuchen</translation>
    </message>
    <message>
        <source>Words or part of a word, in any conversation</source>
        <translation>Wörter oder Wortteile, in allen Gesprächen</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Messages found</source>
        <translation>Gefundene Nachrichten</translation>
    </message>
    <message>
        <source>Conversation</source>
        <translation>Gespräch</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Zeit</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Nachricht</translation>
    </message>
    <message>
        <source>No message contains &quot;%1&quot;.</source>
        <translation>Keine Nachricht enthält „%1“.</translation>
    </message>
    <message numerus="yes">
        <source>%n message(s) found in %1 ms.</source>
        <translation>
            <numerusform>%n Nachricht in %1 ms gefunden.</numerusform>
            <numerusform>%n Nachrichten in %1 ms gefunden.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ServerConfigDialog</name>
    <message>
        <source>Network Settings</source>
        <translation>Netzwerkeinstellungen</translation>
    </message>
    <message>
        <source>Parlox root server:</source>
        <translation>Parlox-Stammserver:</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>Host name or address</source>
        <translation>Rechnername oder Adresse</translation>
    </message>
    <message>
        <source>Enter the host name or address of the server.</source>
        <translation>Geben Sie den Rechnernamen oder die Adresse des Servers ein.</translation>
    </message>
    <message>
        <source>The port is a number from 1 to 65535.</source>
        <translation>Der Port ist eine Zahl von 1 bis 65535.</translation>
    </message>
</context>
<context>
    <name>SystrayNotification</name>
    <message>
        <source>Parlox Message</source>
        <translation>Parlox-Nachricht</translation>
    </message>
    <message>
        <source>Notification List</source>
        <translation>Benachrichtigungen</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;javascript:;&quot;&gt;Show all&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;javascript:;&quot;&gt;Alle zeigen&lt;/a&gt;</translation>
    </message>
    <message>
        <source>Request declined</source>
        <translation>Anfrage abgelehnt</translation>
    </message>
</context>
</TS>
