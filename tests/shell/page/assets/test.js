window.moduleRan = true;
document.getElementById("root").textContent = "shell test page";
