// Stand-in until the real page is built: says what this window is.
const root = document.getElementById("root");
const main = document.createElement("main");
const heading = document.createElement("h1");
heading.textContent = "Sonaline";
const note = document.createElement("p");
note.textContent = "The page of this build is a placeholder.";
main.append(heading, note);
root.append(main);
